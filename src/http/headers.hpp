#pragma once
// Header fields of a request or an answer. Names compare without regard to
// case; the order of the fields and repeated names are kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // The first value of the name; empty when the name is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<HeaderField> fields_;
};

// ASCII case-insensitive comparison, as header names and tokens are compared.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace http
