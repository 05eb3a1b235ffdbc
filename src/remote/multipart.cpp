#include "remote/multipart.hpp"

#include <fmt/format.h>

#include <random>

namespace remote {
namespace {

constexpr std::size_t kBoundaryBytes = 30;

std::string RandomBoundary() {
  std::random_device random;
  std::string boundary;
  for (std::size_t i = 0; i < kBoundaryBytes; ++i) boundary += fmt::format("{:02x}", random() & 0xff);
  return boundary;
}

// A name or file name inside a quoted header parameter: backslashes and quotes
// escaped, and line breaks percent-encoded so that no value can end the part's
// header and start headers of its own.
std::string Quoted(std::string_view value) {
  std::string quoted;
  for (char c : value) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\r': quoted += "%0D"; break;
      case '\n': quoted += "%0A"; break;
      default: quoted += c;
    }
  }
  return quoted;
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(RandomBoundary()) {}

std::string MultipartForm::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartForm::AddText(std::string text) {
  // Texts that follow each other go out as one piece.
  if (!pieces_.empty() && !pieces_.back().content) {
    pieces_.back().text += text;
  } else {
    pieces_.push_back({std::move(text), nullptr});
  }
}

void MultipartForm::AddFile(const std::string& field, const std::string& filename,
                            std::shared_ptr<core::Reader> content) {
  AddText(fmt::format("{}--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n",
                      pieces_.empty() ? "" : "\r\n", boundary_, Quoted(field), Quoted(filename)));
  pieces_.push_back({{}, std::move(content)});
}

void MultipartForm::AddField(const std::string& field, const std::string& value) {
  AddText(fmt::format("{}--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}",
                      pieces_.empty() ? "" : "\r\n", boundary_, Quoted(field), value));
}

core::Result<std::size_t> MultipartForm::Read(std::span<char> into) {
  if (!closed_) {
    AddText(fmt::format("{}--{}--\r\n", pieces_.empty() ? "" : "\r\n", boundary_));
    closed_ = true;
  }
  while (!pieces_.empty()) {
    Piece& piece = pieces_.front();
    if (piece.content) {
      core::Result<std::size_t> got = piece.content->Read(into);
      if (!got) return got.error();
      if (*got > 0) {
        content_read_ = true;
        return got;
      }
    } else if (text_offset_ < piece.text.size()) {
      const std::size_t n = core::CopyPrefix(std::string_view(piece.text).substr(text_offset_), into);
      text_offset_ += n;
      return n;
    }
    pieces_.pop_front();
    text_offset_ = 0;
  }
  return std::size_t{0};
}

}  // namespace remote
