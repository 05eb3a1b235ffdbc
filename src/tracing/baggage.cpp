#include "tracing/baggage.hpp"

#include <algorithm>
#include <cstring>

#include "tracing/header_text.hpp"

namespace tracing {
namespace {

const core::ContextKey<Baggage> kBaggageKey;

// A token of HTTP: letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

// Printable US-ASCII other than blank, '"', ',', ';' and '\'.
bool IsBaggageOctet(char c) { return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\'; }

bool IsBaggageValue(std::string_view text) { return std::all_of(text.begin(), text.end(), IsBaggageOctet); }

// The size of the well-formed UTF-8 sequence that text starts with, or 0.
std::size_t Utf8SequenceSize(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t size = 0;
  unsigned char second_min = 0x80, second_max = 0xbf;  // excludes overlong forms, surrogates, > U+10FFFF
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3;
    if (lead == 0xe0) second_min = 0xa0;
    if (lead == 0xed) second_max = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4;
    if (lead == 0xf0) second_min = 0x90;
    if (lead == 0xf4) second_max = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < size) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < second_min || second > second_max) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (next < 0x80 || next > 0xbf) return 0;
  }
  return size;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t size = Utf8SequenceSize(text);
    if (size == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out += text.substr(0, size);
      text.remove_prefix(size);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += {'%', kDigits[byte >> 4], kDigits[byte & 0xf]};
    }
  }
  return out;
}

// key = value *( ";" property ), each part with optional white space around it.
std::optional<BaggageMember> ParseMember(std::string_view text) {
  std::optional<BaggageMember> member;
  bool valid = true;
  detail::ForEachPiece(text, ';', [&](std::string_view part) {
    if (!valid) return;
    const std::size_t equals = part.find('=');
    const std::string_view key = core::Trim(part.substr(0, equals), core::kBlanks);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : core::Trim(part.substr(equals + 1), core::kBlanks);
    valid = IsToken(key) && IsBaggageValue(value);
    if (!valid) return;
    if (member) {
      BaggageProperty& property = member->properties.emplace_back(BaggageProperty{std::string(key), std::nullopt});
      if (equals != std::string_view::npos) property.value = std::string(value);
      return;
    }
    std::optional<std::string> decoded = detail::PercentDecode(value);
    valid = equals != std::string_view::npos && decoded.has_value();
    if (valid) member = BaggageMember{std::string(key), ReplaceInvalidUtf8(*decoded), {}};
  });
  if (!valid) return std::nullopt;
  return member;
}

std::string FormatMember(const BaggageMember& member) {
  std::string out = member.key + "=" + PercentEncode(member.value);
  for (const BaggageProperty& property : member.properties) {
    out += ";" + property.key;
    if (property.value) out += "=" + *property.value;
  }
  return out;
}

}  // namespace

Baggage ParseBaggage(std::string_view value) {
  Baggage baggage;
  std::size_t size = 0;
  detail::ForEachPiece(value, ',', [&](std::string_view piece) {
    std::optional<BaggageMember> member = ParseMember(piece);
    if (!member || baggage.size() == kMaxBaggageMembers) return;
    const std::size_t added = FormatMember(*member).size() + (baggage.empty() ? 0 : 1);
    if (size + added > kMaxBaggageBytes) return;
    size += added;
    baggage.push_back(std::move(*member));
  });
  return baggage;
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  for (const BaggageMember& member : baggage) {
    if (!out.empty()) out += ',';
    out += FormatMember(member);
  }
  return out;
}

const Baggage* BaggageFrom(const core::Context& ctx) { return ctx.Value(kBaggageKey); }

core::Context WithBaggage(const core::Context& parent, Baggage baggage) {
  return core::WithValue(parent, kBaggageKey, std::move(baggage));
}

}  // namespace tracing
