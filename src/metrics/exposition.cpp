#include "metrics/exposition.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "core/text.hpp"
#include "http/headers.hpp"

namespace metrics {

namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const std::size_t end = text.find(separator, pos);
    parts.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return parts;
    pos = end + 1;
  }
}

// Numbers as Prometheus clients print them (Go's shortest 'g' format): the
// exponent form when the decimal exponent is below -4 or at least 6
// ("1.5e-05", "1e+06"), plain digits otherwise ("0.225", "123456").
void AppendShortest(std::string& out, double value) {
  char buffer[64];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, end - buffer);
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  std::string_view digits = scientific.substr(e + 1);
  const bool negative = digits.front() == '-';
  std::from_chars(digits.data() + 1, digits.data() + digits.size(), exponent);
  if (negative) exponent = -exponent;
  if (exponent < -4 || exponent >= 6) {
    out.append(scientific);
    return;
  }
  end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  out.append(buffer, end);
}

bool AppendSpecial(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

void AppendTextFloat(std::string& out, double value) {
  if (!AppendSpecial(out, value)) AppendShortest(out, value == 0 ? 0.0 : value);
}

// OpenMetrics marks floats as such: "1.0", not "1".
void AppendOpenMetricsFloat(std::string& out, double value) {
  if (AppendSpecial(out, value)) return;
  const std::size_t start = out.size();
  AppendShortest(out, value == 0 ? 0.0 : value);
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

// Backslash and line feed always; the double quote inside label values, and
// in OpenMetrics help texts.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default: out += c;
    }
  }
}

class Encoder {
 public:
  Encoder(Format format, std::string& out) : format_(format), out_(out) {}

  void Family(const MetricFamily& family) {
    const bool om = format_ == Format::kOpenMetrics;
    // OpenMetrics names a counter's family without the _total of its samples.
    std::string_view family_name = family.name;
    if (om && family.type == MetricType::kCounter && family_name.ends_with("_total")) {
      family_name.remove_suffix(6);
    }
    out_ += "# HELP ";
    out_ += family_name;
    out_ += ' ';
    AppendEscaped(out_, family.help, om);
    out_ += "\n# TYPE ";
    out_ += family_name;
    out_ += ' ';
    out_ += TypeName(family.type);
    out_ += '\n';
    for (const Metric& metric : family.metrics) Samples(family_name, family.type, metric);
  }

 private:
  static std::string_view TypeName(MetricType type) {
    switch (type) {
      case MetricType::kCounter: return "counter";
      case MetricType::kGauge: return "gauge";
      case MetricType::kSummary: return "summary";
      case MetricType::kHistogram: return "histogram";
    }
    return "untyped";
  }

  void Samples(std::string_view name, MetricType type, const Metric& metric) {
    switch (type) {
      case MetricType::kCounter:
        if (format_ == Format::kOpenMetrics) {
          Sample(name, "_total", metric.labels, nullptr, metric.value, metric.exemplar);
        } else {
          Sample(name, "", metric.labels, nullptr, metric.value, std::nullopt);
        }
        break;
      case MetricType::kGauge:
        Sample(name, "", metric.labels, nullptr, metric.value, std::nullopt);
        break;
      case MetricType::kSummary:
        Sample(name, "_sum", metric.labels, nullptr, metric.sum, std::nullopt);
        Count(name, "_count", metric.labels, nullptr, metric.count, std::nullopt);
        break;
      case MetricType::kHistogram:
        for (const Bucket& bucket : metric.buckets) {
          Count(name, "_bucket", metric.labels, &bucket.upper_bound, bucket.cumulative_count, bucket.exemplar);
        }
        Sample(name, "_sum", metric.labels, nullptr, metric.sum, std::nullopt);
        Count(name, "_count", metric.labels, nullptr, metric.count, std::nullopt);
        break;
    }
  }

  // A float sample.
  void Sample(std::string_view name, std::string_view suffix, const Labels& labels, const double* le, double value,
              const std::optional<Exemplar>& exemplar) {
    Head(name, suffix, labels, le);
    Float(value);
    Tail(exemplar);
  }

  // A count: an integer in OpenMetrics, a float in the text format.
  void Count(std::string_view name, std::string_view suffix, const Labels& labels, const double* le,
             std::uint64_t value, const std::optional<Exemplar>& exemplar) {
    Head(name, suffix, labels, le);
    if (format_ == Format::kOpenMetrics) {
      out_ += std::to_string(value);
    } else {
      AppendTextFloat(out_, static_cast<double>(value));
    }
    Tail(exemplar);
  }

  void Head(std::string_view name, std::string_view suffix, const Labels& labels, const double* le) {
    out_ += name;
    out_ += suffix;
    LabelSet(labels, le);
    out_ += ' ';
  }

  void Tail(const std::optional<Exemplar>& exemplar) {
    if (exemplar && format_ == Format::kOpenMetrics) {
      out_ += " # ";
      LabelSet(exemplar->labels, nullptr);
      out_ += ' ';
      Float(exemplar->value);
      out_ += ' ';
      // Seconds and their fraction apart: nanoseconds since the epoch exceed
      // what a double holds exactly.
      const auto since_epoch = exemplar->timestamp.time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
      Float(static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9);
    }
    out_ += '\n';
  }

  void LabelSet(const Labels& labels, const double* le) {
    if (labels.empty() && !le) return;
    out_ += '{';
    bool first = true;
    for (const Label& label : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label.name;
      out_ += "=\"";
      AppendEscaped(out_, label.value, true);
      out_ += '"';
    }
    if (le) {
      if (!first) out_ += ',';
      out_ += "le=\"";
      Float(*le);
      out_ += '"';
    }
    out_ += '}';
  }

  void Float(double value) {
    if (format_ == Format::kOpenMetrics) {
      AppendOpenMetricsFloat(out_, value);
    } else {
      AppendTextFloat(out_, value);
    }
  }

  const Format format_;
  std::string& out_;
};

struct MediaRange {
  std::string_view type;  // "text/plain"
  std::string_view version;
  double q = 1;
};

std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (std::string_view element : Split(accept, ',')) {
    std::vector<std::string_view> parts = Split(element, ';');
    MediaRange range{core::Trim(parts[0], core::kBlanks)};
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view param = core::Trim(parts[i], core::kBlanks);
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = core::Trim(param.substr(0, eq), core::kBlanks);
      const std::string_view value = core::Trim(param.substr(eq + 1), core::kBlanks);
      if (key == "version") range.version = value;
      if (key == "q") {
        // An unreadable weight ranks last, as in Go's negotiation.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), range.q);
        if (ec != std::errc() || end != value.data() + value.size()) range.q = 0;
      }
    }
    if (!range.type.empty()) ranges.push_back(range);
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return ranges;
}

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  for (const MediaRange& range : ParseAccept(accept)) {
    if (http::EqualFold(range.type, "text/plain") && (range.version == "0.0.4" || range.version.empty())) {
      return Format::kText;
    }
    if (http::EqualFold(range.type, "application/openmetrics-text") &&
        (range.version == "1.0.0" || range.version == "0.0.1" || range.version.empty())) {
      return Format::kOpenMetrics;
    }
  }
  return Format::kText;
}

std::string_view ContentType(Format format) {
  return format == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                        : "text/plain; version=0.0.4; charset=utf-8";
}

std::string Encode(Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  Encoder encoder(format, out);
  for (const MetricFamily& family : families) encoder.Family(family);
  if (format == Format::kOpenMetrics) out += "# EOF\n";
  return out;
}

bool GzipAccepted(std::string_view accept_encoding) {
  for (std::string_view element : Split(accept_encoding, ',')) {
    element = core::Trim(element, core::kBlanks);
    if (element == "gzip" || element.starts_with("gzip;")) return true;
  }
  return false;
}

core::Result<std::string> Gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return core::Errorf("gzip: deflateInit2 failed with {}", rc);
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return core::Errorf("gzip: deflate failed with {}", rc);
  return out;
}

}  // namespace metrics
