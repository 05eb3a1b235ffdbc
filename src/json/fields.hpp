#pragma once
// How a record declares its JSON form, once for reading and writing: a static
// member function JsonFields() that lists its fields in writing order, each
// with its JSON key and the member it fills.
//
//   struct LabelLanguage {
//     std::string region;
//     std::string value;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field{"region", &LabelLanguage::region},
//                         json::Field{"value", &LabelLanguage::value}};
//     }
//   };

#include <string_view>
#include <tuple>

namespace json {

// Whether an absent optional field is written as null or left out.
enum class Absent { kNull, kOmit };

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Absent absent = Absent::kNull;
};

template <typename Record, typename Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <typename Record, typename Member>
Field(std::string_view, Member Record::*, Absent) -> Field<Record, Member>;

template <typename T>
concept Record = requires {
  T::JsonFields();
};

}  // namespace json
