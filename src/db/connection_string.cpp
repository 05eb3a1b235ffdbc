#include "db/connection_string.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <span>

#include <boost/url/authority_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace db {
namespace {

constexpr std::string_view kScheme = "oracle://";

// The error names the part, never its value: every part may be a secret.
core::Result<std::string> Decode(std::string_view encoded, std::string_view part) {
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return core::Errorf("db connection string: bad percent escape in the {}", part);
  return pct->decode();
}

core::Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return core::NewError("db connection string: the port is not a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

bool NeedsBraces(std::string_view value) {
  if (value.empty()) return false;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  return value.find_first_of(";{}=") != std::string_view::npos || blank(value.front()) || blank(value.back());
}

void AppendValue(std::string& out, std::string_view value) {
  if (!NeedsBraces(value)) {
    out += value;
    return;
  }
  out += '{';
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
}

struct Field {
  std::string_view name;
  std::string_view value;
};

// Walks the template attribute by attribute ("KEY=value;"), the way the
// driver manager splits it, so that a value is escaped for where it stands.
struct TemplateWriter {
  std::string_view tmpl;
  std::span<const Field> fields;
  std::size_t pos = 0;
  std::string out;

  bool AtEnd() const { return pos >= tmpl.size(); }

  // The field whose placeholder ("{login}") stands at `at`, if any.
  const Field* PlaceholderAt(std::size_t at) const {
    for (const Field& field : fields) {
      const std::size_t len = field.name.size() + 2;
      if (tmpl.size() - at >= len && tmpl[at] == '{' && tmpl.substr(at + 1, field.name.size()) == field.name &&
          tmpl[at + len - 1] == '}') {
        return &field;
      }
    }
    return nullptr;
  }

  // Keywords are copied as they stand, up to and including the '='.
  void CopyKeyword() {
    while (!AtEnd()) {
      const char c = tmpl[pos++];
      out += c;
      if (c == '=') return;
    }
  }

  core::Error WriteValue() {
    if (AtEnd()) return {};
    const Field* field = PlaceholderAt(pos);
    const std::size_t after = field ? pos + field->name.size() + 2 : pos;
    if (field && (after == tmpl.size() || tmpl[after] == ';')) {
      // The placeholder is the whole value: braces make any content safe.
      AppendValue(out, field->value);
      pos = after;
    } else if (!field && tmpl[pos] == '{') {
      CopyBracedLiteral();
    } else if (auto err = WritePlainValue()) {
      return err;
    }
    if (!AtEnd()) out += tmpl[pos++];  // the ';'
    return {};
  }

  // A literal such as DRIVER={Oracle 19 ODBC driver}: up to the '}' that is
  // not doubled.
  void CopyBracedLiteral() {
    out += tmpl[pos++];
    while (!AtEnd()) {
      const char c = tmpl[pos++];
      out += c;
      if (c != '}') continue;
      if (AtEnd() || tmpl[pos] != '}') return;
      out += tmpl[pos++];
    }
  }

  // A value up to the next ';' with placeholders inside other text, as in
  // DBQ=//{host}:{port}/{database}. Braces cannot be used there, so a field
  // value that would end or open an attribute is refused.
  core::Error WritePlainValue() {
    while (!AtEnd() && tmpl[pos] != ';') {
      if (const Field* field = PlaceholderAt(pos)) {
        if (field->value.find_first_of(";{}") != std::string_view::npos) {
          return core::Errorf(
              "db connection string: the {} holds ';', '{{' or '}}', which the template cannot take inside a "
              "longer value",
              field->name);
        }
        out += field->value;
        pos += field->name.size() + 2;
      } else {
        out += tmpl[pos++];
      }
    }
    return {};
  }
};

}  // namespace

core::Result<ConnectionParts> ParseConnectionUrl(std::string_view url) {
  if (!url.starts_with(kScheme)) return core::NewError("db connection string: it does not begin with oracle://");
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return core::NewError("db connection string: no database part");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  if (path.find_first_of("?#") != std::string_view::npos) {
    return core::NewError("db connection string: a query or fragment part is not allowed");
  }

  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return core::NewError("db connection string: no login part");
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');

  ConnectionParts parts;
  auto login = Decode(userinfo.substr(0, colon), "login");
  if (!login) return login.error();
  parts.login = std::move(*login);
  if (colon != std::string_view::npos) {
    auto password = Decode(userinfo.substr(colon + 1), "password");
    if (!password) return password.error();
    parts.password = std::move(*password);
  }
  auto database = Decode(path, "database");
  if (!database) return database.error();
  parts.database = std::move(*database);

  auto host_port = boost::urls::parse_authority(authority.substr(at + 1));
  if (!host_port || host_port->has_userinfo()) return core::NewError("db connection string: bad host or port");
  if (host_port->encoded_host().empty()) return core::NewError("db connection string: no host");
  if (!host_port->has_port()) return core::NewError("db connection string: no port");
  parts.host = host_port->host();
  auto port = ParsePort(host_port->port());
  if (!port) return port.error();
  parts.port = *port;
  return parts;
}

core::Result<std::string> BuildOdbcConnectionString(std::string_view odbc_template, const ConnectionParts& parts) {
  const std::string port = std::to_string(parts.port);
  const std::array<Field, 5> fields{{
      {"host", parts.host},
      {"port", port},
      {"database", parts.database},
      {"login", parts.login},
      {"password", parts.password},
  }};
  for (const Field& field : fields) {
    if (field.value.find('\0') != std::string_view::npos) {
      return core::Errorf("db connection string: the {} holds a NUL byte, which ODBC cannot pass", field.name);
    }
  }

  TemplateWriter writer{odbc_template, fields};
  while (!writer.AtEnd()) {
    writer.CopyKeyword();
    if (auto err = writer.WriteValue()) return err;
  }
  return std::move(writer.out);
}

std::string ConnectionParts::HostPort() const {
  std::string key;
  key.reserve(host.size() + 6);
  for (char c : host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key += ':';
  key += std::to_string(port);
  return key;
}

}  // namespace db
