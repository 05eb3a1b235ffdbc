#pragma once
// Tables and message properties in rabbitmq-c's form (not part of the
// module's interface). Encoded forms borrow the texts of what they were made
// from, which must outlive them.

#include <amqp.h>

#include <string>
#include <string_view>
#include <vector>

#include "amqp/message.hpp"
#include "amqp/table.hpp"
#include "core/error.hpp"

namespace amqp::detail {

inline amqp_bytes_t Bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

inline std::string Text(amqp_bytes_t bytes) {
  return bytes.len ? std::string(static_cast<const char*>(bytes.bytes), bytes.len) : std::string();
}

class EncodedTable {
 public:
  explicit EncodedTable(const Table& table);
  EncodedTable(const EncodedTable&) = delete;
  EncodedTable& operator=(const EncodedTable&) = delete;
  amqp_table_t value() const {
    return amqp_table_t{static_cast<int>(entries_.size()), const_cast<amqp_table_entry_t*>(entries_.data())};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

Table DecodeTable(const amqp_table_t& table);

class EncodedProperties {
 public:
  explicit EncodedProperties(const Properties& properties);
  const amqp_basic_properties_t* get() const { return &value_; }

 private:
  EncodedTable headers_;
  amqp_basic_properties_t value_{};
};

void DecodeProperties(const amqp_basic_properties_t& encoded, Properties& properties);

// What went wrong in a reply that is not normal: the library's error, or the
// broker's Exception when it closed the channel or the connection.
core::Error ReplyError(const amqp_rpc_reply_t& reply);

}  // namespace amqp::detail
