#include "remote/service_url.hpp"

#include <boost/url.hpp>

#include <algorithm>

namespace remote {
namespace {

core::Result<boost::urls::url> Parse(std::string_view address, std::string_view path) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return core::Errorf("the address {} is not a URL: {}", address, parsed.error().message());
  boost::urls::url url(*parsed);
  url.set_path(path);
  return url;
}

// Letters, digits and "-_.~" stay; a blank becomes "+"; the rest is %XX.
std::string QueryEscape(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars, boost::urls::encoding_opts(true));
}

}  // namespace

core::Result<std::string> WithPath(std::string_view address, std::string_view path) {
  core::Result<boost::urls::url> url = Parse(address, path);
  if (!url) return url.error();
  return std::string(url->buffer());
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::vector<std::string_view> segments;
  for (std::string_view part : {base, name}) {
    while (!part.empty()) {
      const std::size_t slash = part.find('/');
      const std::string_view segment = part.substr(0, slash);
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
      if (slash == std::string_view::npos) break;
      part.remove_prefix(slash + 1);
    }
  }
  std::string path;
  for (std::string_view segment : segments) path.append("/").append(segment);
  return path.empty() ? "/" : path;
}

core::Result<std::string> WithPathAndQuery(std::string_view address, std::string_view path, const QueryParams& added) {
  core::Result<boost::urls::url> url = Parse(address, path);
  if (!url) return url.error();
  QueryParams params;
  for (const boost::urls::param& param : url->params()) params.emplace_back(param.key, param.value);
  params.insert(params.end(), added.begin(), added.end());
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += QueryEscape(key) + "=" + QueryEscape(value);
  }
  if (query.empty()) {
    url->remove_query();
  } else {
    url->set_encoded_query(query);
  }
  return std::string(url->buffer());
}

}  // namespace remote
