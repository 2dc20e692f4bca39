#pragma once
// Managed state: one value per type, registered once, found by type.
#include <any>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace kestrow::shell {

class StateRegistry {
 public:
  // False when a value of this type is already managed (the caller treats
  // that as a fatal error).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::scoped_lock lock(m_mutex);
    return m_values.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The value of type T, or the text a command answers with when it is
  // missing: "state not managed for field `FIELD` on command `COMMAND`"
  // followed by a sentence for the developer.
  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, std::string> get(std::string_view field,
                                                                   std::string_view command) const {
    std::scoped_lock lock(m_mutex);
    auto it = m_values.find(std::type_index(typeid(T)));
    if (it == m_values.end()) return std::unexpected(not_managed_text(field, command));
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  [[nodiscard]] static std::string not_managed_text(std::string_view field,
                                                    std::string_view command);

 private:
  mutable std::mutex m_mutex;
  std::map<std::type_index, std::any> m_values;
};

}  // namespace kestrow::shell
