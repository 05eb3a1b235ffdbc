#pragma once
// Document: a parsed JSON text held in two flat buffers (the values in
// document order, and their decoded texts). Node is a view of one value.
// Only the first JSON value of a text is parsed; what follows it is ignored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace json {

// Deeper nesting is refused when parsing. The parser and the readers recurse
// once per level (up to about 850 bytes of stack a level in sanitizer builds),
// so the limit keeps a body well within a worker thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// How a number was written: an integer that fits a 64-bit signed or unsigned
// integer, or anything else (a fraction, an exponent, a larger integer).
enum class NumberForm : std::uint8_t { kInt64, kUint64, kOther };

class Document;
struct DocumentBuilder;

class Node {
 public:
  Kind kind() const { return data().kind; }
  bool boolean() const { return data().boolean; }
  // Strings and keys: the decoded text. Numbers: the number as written.
  std::string_view text() const;
  NumberForm number_form() const { return data().form; }
  std::int64_t int64() const { return data().integer; }
  std::uint64_t uint64() const { return static_cast<std::uint64_t>(data().integer); }
  // The nearest double; infinite when the number is beyond the double range.
  double number() const { return data().number; }

  class Elements;
  class Members;
  // Arrays: the elements. Objects: the members as (key, value) pairs.
  Elements elements() const;
  Members members() const;

 private:
  friend class Document;
  friend struct DocumentBuilder;
  struct Data {
    Kind kind = Kind::kNull;
    bool boolean = false;
    NumberForm form = NumberForm::kOther;
    std::uint32_t text_begin = 0;
    std::uint32_t text_size = 0;
    std::uint32_t end = 0;  // index one past this value and everything in it
    std::int64_t integer = 0;
    double number = 0;
  };

  Node(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
  const Data& data() const;
  Node At(std::uint32_t index) const { return Node(document_, index); }

  const Document* document_;
  std::uint32_t index_;
};

class Node::Elements {
 public:
  class iterator {
   public:
    Node operator*() const { return node_; }
    iterator& operator++() {
      node_ = node_.At(node_.data().end);
      return *this;
    }
    bool operator!=(const iterator& other) const { return node_.index_ != other.node_.index_; }

   private:
    friend class Elements;
    explicit iterator(Node node) : node_(node) {}
    Node node_;
  };
  iterator begin() const { return iterator(array_.At(array_.index_ + 1)); }
  iterator end() const { return iterator(array_.At(array_.data().end)); }

 private:
  friend class Node;
  explicit Elements(Node array) : array_(array) {}
  Node array_;
};

class Node::Members {
 public:
  struct Member {
    std::string_view key;
    Node value;
  };
  class iterator {
   public:
    Member operator*() const { return {key_.text(), key_.At(key_.index_ + 1)}; }
    iterator& operator++() {
      key_ = key_.At(key_.At(key_.index_ + 1).data().end);
      return *this;
    }
    bool operator!=(const iterator& other) const { return key_.index_ != other.key_.index_; }

   private:
    friend class Members;
    explicit iterator(Node key) : key_(key) {}
    Node key_;  // each member is its key followed by its value
  };
  iterator begin() const { return iterator(object_.At(object_.index_ + 1)); }
  iterator end() const { return iterator(object_.At(object_.data().end)); }

 private:
  friend class Node;
  explicit Members(Node object) : object_(object) {}
  Node object_;
};

class Document {
 public:
  // Parses the first JSON value of text. Malformed or truncated JSON,
  // invalid UTF-8 and nesting deeper than kMaxDepth are errors.
  static core::Result<Document> Parse(std::string_view text);

  Node root() const { return Node(this, 0); }

 private:
  friend class Node;
  friend struct DocumentBuilder;
  std::vector<Node::Data> values_;
  std::string texts_;
};

inline const Node::Data& Node::data() const { return document_->values_[index_]; }
inline std::string_view Node::text() const {
  return std::string_view(document_->texts_).substr(data().text_begin, data().text_size);
}
inline Node::Elements Node::elements() const { return Elements(*this); }
inline Node::Members Node::members() const { return Members(*this); }

}  // namespace json
