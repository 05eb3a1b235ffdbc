#pragma once
// The text forms of gathered families: the Prometheus text format 0.0.4 and
// OpenMetrics 1.0 (which alone shows exemplars), the choice between them by
// the scraper's Accept header, and whether the answer may be gzip-compressed.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "metrics/family.hpp"

namespace metrics {

enum class Format { kText, kOpenMetrics };

// OpenMetrics when the Accept header, read by preference, names
// application/openmetrics-text (version 1.0.0, 0.0.1 or none) before
// text/plain (version 0.0.4 or none); otherwise the text format.
Format NegotiateFormat(std::string_view accept);
// "text/plain; version=0.0.4; charset=utf-8" or
// "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string_view ContentType(Format format);

std::string Encode(Format format, const std::vector<MetricFamily>& families);

// True when an Accept-Encoding element is "gzip" or starts with "gzip;".
bool GzipAccepted(std::string_view accept_encoding);
// The gzip (RFC 1952) form of data.
core::Result<std::string> Gzip(std::string_view data);

}  // namespace metrics
