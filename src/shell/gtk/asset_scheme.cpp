// Serves the asset table under kestrow://app/ with each file's content type
// and the page policy; every other address gets 404.
#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <utility>

#include "shell/asset_table.hpp"
#include "shell/context.hpp"
#include "shell/gtk/host.hpp"

namespace kestrow::shell::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            std::string_view content_type, const std::string& policy) {
  auto* text = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  // The header set replaces a content type given on its own, so both go here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path && *path ? path : "/";
  if (!uri || !is_own_page(uri) || key.front() != '/') {
    finish(request, 404, "Not Found", "", "text/plain; charset=utf-8", "");
    return;
  }
  auto file = host.context.assets.lookup(key);
  if (!file) {
    finish(request, 404, "Not Found", "", "text/plain; charset=utf-8", "");
    return;
  }
  std::string policy =
      policy_with_hashes(host.context.config.csp, host.context.assets.page_hashes(key));
  finish(request, 200, "OK", *std::move(file), content_type_for(key), policy);
}

}  // namespace

bool is_own_page(std::string_view uri) {
  std::string prefix = std::string(k_asset_origin) + "/";
  return uri.starts_with(prefix);
}

void register_asset_scheme(Host& host, WebKitWebContext* context) {
  std::string scheme(k_asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &host, nullptr);
  // A secure scheme makes the page a secure context, so 'self' and the
  // page's APIs behave as for an https origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace kestrow::shell::gtk
