#pragma once
// A multipart/form-data body produced while it is read, so that a file of
// any size goes out without sitting whole in memory.
//
//   auto form = std::make_shared<MultipartForm>();
//   form->AddFile("file", "report.csv", file_stream);
//   form->AddField("time_to_live_nanoseconds", "3600000000000");
//   request.headers.Set("Content-Type", form->ContentType());
//   request.body_stream = form;
//
// Parts go out in the order they were added, then the closing boundary. A
// file's content is read once, when its turn comes.

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "core/reader.hpp"

namespace remote {

class MultipartForm final : public core::Reader {
 public:
  // With a random boundary.
  MultipartForm();

  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;
  // A file part (application/octet-stream); the stream must outlive the reading.
  void AddFile(const std::string& field, const std::string& filename, std::shared_ptr<core::Reader> content);
  void AddField(const std::string& field, const std::string& value);

  core::Result<std::size_t> Read(std::span<char> into) override;

  // True once any byte of a file's content has been read: the form cannot be
  // produced again from the same streams.
  bool ContentRead() const { return content_read_; }

 private:
  // A piece of the body: fixed text, or a file's content.
  struct Piece {
    std::string text;
    std::shared_ptr<core::Reader> content;
  };
  void AddText(std::string text);

  std::string boundary_;
  std::deque<Piece> pieces_;
  std::size_t text_offset_ = 0;  // into the front piece's text
  bool closed_ = false;          // the closing boundary is queued
  bool content_read_ = false;
};

}  // namespace remote
