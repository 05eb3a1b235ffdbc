#include "amqp/codec.hpp"

#include <optional>
#include <type_traits>

#include "amqp/errors.hpp"

namespace amqp::detail {
namespace {

amqp_field_value_t EncodeValue(const TableValue& value) {
  amqp_field_value_t out{};
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.kind = AMQP_FIELD_KIND_BOOLEAN;
          out.value.boolean = v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.kind = AMQP_FIELD_KIND_I64;
          out.value.i64 = v;
        } else if constexpr (std::is_same_v<T, double>) {
          out.kind = AMQP_FIELD_KIND_F64;
          out.value.f64 = v;
        } else {
          out.kind = AMQP_FIELD_KIND_UTF8;
          out.value.bytes = Bytes(v);
        }
      },
      value);
  return out;
}

std::optional<TableValue> DecodeValue(const amqp_field_value_t& value) {
  switch (value.kind) {
    case AMQP_FIELD_KIND_BOOLEAN: return TableValue(value.value.boolean != 0);
    case AMQP_FIELD_KIND_I8: return TableValue(std::int64_t{value.value.i8});
    case AMQP_FIELD_KIND_U8: return TableValue(std::int64_t{value.value.u8});
    case AMQP_FIELD_KIND_I16: return TableValue(std::int64_t{value.value.i16});
    case AMQP_FIELD_KIND_U16: return TableValue(std::int64_t{value.value.u16});
    case AMQP_FIELD_KIND_I32: return TableValue(std::int64_t{value.value.i32});
    case AMQP_FIELD_KIND_U32: return TableValue(std::int64_t{value.value.u32});
    case AMQP_FIELD_KIND_I64: return TableValue(std::int64_t{value.value.i64});
    case AMQP_FIELD_KIND_U64:
    case AMQP_FIELD_KIND_TIMESTAMP: return TableValue(static_cast<std::int64_t>(value.value.u64));
    case AMQP_FIELD_KIND_F32: return TableValue(double{value.value.f32});
    case AMQP_FIELD_KIND_F64: return TableValue(value.value.f64);
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES: return TableValue(Text(value.value.bytes));
    default: return std::nullopt;  // nested tables, arrays, decimals, void
  }
}

}  // namespace

EncodedTable::EncodedTable(const Table& table) {
  entries_.reserve(table.size());
  for (const auto& [key, value] : table) entries_.push_back(amqp_table_entry_t{Bytes(key), EncodeValue(value)});
}

Table DecodeTable(const amqp_table_t& table) {
  Table out;
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& entry = table.entries[i];
    if (auto value = DecodeValue(entry.value)) out.insert_or_assign(Text(entry.key), std::move(*value));
  }
  return out;
}

EncodedProperties::EncodedProperties(const Properties& p) : headers_(p.headers) {
  auto text = [this](const std::string& from, amqp_bytes_t& to, amqp_flags_t flag) {
    if (from.empty()) return;
    to = Bytes(from);
    value_._flags |= flag;
  };
  if (!p.headers.empty()) {
    value_.headers = headers_.value();
    value_._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
  text(p.content_type, value_.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  text(p.content_encoding, value_.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  auto number = [this](auto from, auto& to, amqp_flags_t flag) {
    if (!from) return;
    to = from;
    value_._flags |= flag;
  };
  number(p.delivery_mode, value_.delivery_mode, AMQP_BASIC_DELIVERY_MODE_FLAG);
  number(p.priority, value_.priority, AMQP_BASIC_PRIORITY_FLAG);
  text(p.correlation_id, value_.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  text(p.reply_to, value_.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  text(p.expiration, value_.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  text(p.message_id, value_.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  number(p.timestamp, value_.timestamp, AMQP_BASIC_TIMESTAMP_FLAG);
  text(p.type, value_.type, AMQP_BASIC_TYPE_FLAG);
  text(p.user_id, value_.user_id, AMQP_BASIC_USER_ID_FLAG);
  text(p.app_id, value_.app_id, AMQP_BASIC_APP_ID_FLAG);
}

void DecodeProperties(const amqp_basic_properties_t& e, Properties& p) {
  auto text = [&e](amqp_flags_t flag, const amqp_bytes_t& from, std::string& to) {
    if (e._flags & flag) to = Text(from);
  };
  if (e._flags & AMQP_BASIC_HEADERS_FLAG) p.headers = DecodeTable(e.headers);
  text(AMQP_BASIC_CONTENT_TYPE_FLAG, e.content_type, p.content_type);
  text(AMQP_BASIC_CONTENT_ENCODING_FLAG, e.content_encoding, p.content_encoding);
  if (e._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) p.delivery_mode = e.delivery_mode;
  if (e._flags & AMQP_BASIC_PRIORITY_FLAG) p.priority = e.priority;
  text(AMQP_BASIC_CORRELATION_ID_FLAG, e.correlation_id, p.correlation_id);
  text(AMQP_BASIC_REPLY_TO_FLAG, e.reply_to, p.reply_to);
  text(AMQP_BASIC_EXPIRATION_FLAG, e.expiration, p.expiration);
  text(AMQP_BASIC_MESSAGE_ID_FLAG, e.message_id, p.message_id);
  if (e._flags & AMQP_BASIC_TIMESTAMP_FLAG) p.timestamp = e.timestamp;
  text(AMQP_BASIC_TYPE_FLAG, e.type, p.type);
  text(AMQP_BASIC_USER_ID_FLAG, e.user_id, p.user_id);
  text(AMQP_BASIC_APP_ID_FLAG, e.app_id, p.app_id);
}

core::Error ReplyError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return core::NewError(amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto& close = *static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return NewException(close.reply_code, Text(close.reply_text));
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto& close = *static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return NewException(close.reply_code, Text(close.reply_text));
      }
      return core::Errorf("unexpected broker reply {:#x}", reply.reply.id);
    default: return core::NewError("no reply from the broker");
  }
}

}  // namespace amqp::detail
