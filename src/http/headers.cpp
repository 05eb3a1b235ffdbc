#include "http/headers.hpp"

#include <algorithm>

namespace http {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualFold(field.name, name)) return field.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [name](const HeaderField& f) { return EqualFold(f.name, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const HeaderField& f) { return EqualFold(f.name, name); });
}

}  // namespace http
