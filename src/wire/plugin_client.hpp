#pragma once
// The request and response records of the plugin operations. Requests are
// read from bodies; responses written. Lists of a response that may be unset
// are optional: absent is written as null, empty as [].

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "json/rows.hpp"
#include "wire/data_type.hpp"
#include "wire/rules.hpp"
#include "wire/types.hpp"

namespace wire {

struct ConnectRequest {
  std::vector<FieldValue> connect_fields;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &ConnectRequest::connect_fields}};
  }
};

struct GetDSNRequest {
  std::vector<FieldValue> connect_fields;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &GetDSNRequest::connect_fields}};
  }
};

struct GetDSNResponse {
  std::string dsn;

  static constexpr auto JsonFields() { return std::tuple{json::Field{"DSN", &GetDSNResponse::dsn}}; }
};

struct GetColumnsRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<FieldValue> query_fields;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &GetColumnsRequest::connect_fields},
                      json::Field{"query_fields", &GetColumnsRequest::query_fields}};
  }
};

struct GetColumnsResponse {
  std::optional<std::vector<ColumnInfo>> columns;
  std::optional<ProgressType> progress_type;  // reserved for dataset loads; always absent here

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"columns", &GetColumnsResponse::columns},
                      json::Field{"progress_type", &GetColumnsResponse::progress_type}};
  }
};

struct GetRowsRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<FieldValue> query_fields;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string order_by;  // column to sort by; empty for none
  SortOrder sort_order{};

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &GetRowsRequest::connect_fields},
                      json::Field{"query_fields", &GetRowsRequest::query_fields},
                      json::Field{"limit", &GetRowsRequest::limit},
                      json::Field{"offset", &GetRowsRequest::offset},
                      json::Field{"order_by", &GetRowsRequest::order_by},
                      json::Field{"sort_order", &GetRowsRequest::sort_order}};
  }
};

struct GetRowsResponse {
  std::optional<DataType> rows;
  std::int64_t total = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"rows", &GetRowsResponse::rows}, json::Field{"total", &GetRowsResponse::total}};
  }
};

struct LoadDataRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<FieldValue> query_fields;
  std::vector<ColumnInfo> columns;
  std::int64_t limit = 0;  // rows per chunk

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &LoadDataRequest::connect_fields},
                      json::Field{"query_fields", &LoadDataRequest::query_fields},
                      json::Field{"columns", &LoadDataRequest::columns}, json::Field{"limit", &LoadDataRequest::limit}};
  }
};

// One piece of a streamed load.
struct DataChunk {
  std::optional<DataType> data;
  std::int64_t progress = 0;
  std::int64_t total = 0;
  bool complete = false;  // the last chunk
  std::string error;      // empty unless the stream failed

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"data", &DataChunk::data}, json::Field{"progress", &DataChunk::progress},
                      json::Field{"total", &DataChunk::total}, json::Field{"complete", &DataChunk::complete},
                      json::Field{"error", &DataChunk::error}};
  }
};

struct GetAggregateRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<Rule> rule_group;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &GetAggregateRequest::connect_fields},
                      json::Field{"rule_group", &GetAggregateRequest::rule_group}};
  }
};

struct GetAggregateResponse {
  std::optional<json::Rows> rows;

  static constexpr auto JsonFields() { return std::tuple{json::Field{"rows", &GetAggregateResponse::rows}}; }
};

struct CountAggregateRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<Rule> rule_group;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &CountAggregateRequest::connect_fields},
                      json::Field{"rule_group", &CountAggregateRequest::rule_group}};
  }
};

struct CountAggregateResponse {
  std::int64_t total = 0;

  static constexpr auto JsonFields() { return std::tuple{json::Field{"total", &CountAggregateResponse::total}}; }
};

struct DatasetListRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<FieldValue> query_fields;

  // The only camel-case keys of the protocol.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connectFields", &DatasetListRequest::connect_fields},
                      json::Field{"queryFields", &DatasetListRequest::query_fields}};
  }
};

struct DatasetListResponse {
  std::optional<std::vector<ResultDatasetList>> rows;
  std::int64_t total = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"rows", &DatasetListResponse::rows},
                      json::Field{"total", &DatasetListResponse::total}};
  }
};

struct DatasetTableRequest {
  std::vector<FieldValue> connect_fields;
  std::vector<FieldValue> query_fields;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &DatasetTableRequest::connect_fields},
                      json::Field{"query_fields", &DatasetTableRequest::query_fields}};
  }
};

struct TableColumn {
  std::string key;  // the column's key in the rows
  std::optional<std::vector<LabelLanguage>> labels;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"key", &TableColumn::key}, json::Field{"labels", &TableColumn::labels}};
  }
};

struct DatasetTableResponse {
  std::optional<std::vector<TableColumn>> columns;
  std::optional<json::Rows> rows;
  std::int64_t total = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"columns", &DatasetTableResponse::columns},
                      json::Field{"rows", &DatasetTableResponse::rows},
                      json::Field{"total", &DatasetTableResponse::total}};
  }
};

struct TableListRequest {
  std::vector<FieldValue> connect_fields;
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"connect_fields", &TableListRequest::connect_fields},
                      json::Field{"offset", &TableListRequest::offset}, json::Field{"limit", &TableListRequest::limit}};
  }
};

struct TableListResponseTableColumn {
  std::string name;
  std::string type;  // data type name

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &TableListResponseTableColumn::name},
                      json::Field{"type", &TableListResponseTableColumn::type}};
  }
};

struct TableListResponseTable {
  std::string name;
  std::string scheme;
  std::optional<std::vector<TableListResponseTableColumn>> columns;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &TableListResponseTable::name},
                      json::Field{"scheme", &TableListResponseTable::scheme},
                      json::Field{"columns", &TableListResponseTable::columns}};
  }
};

struct TableListResponse {
  std::optional<std::vector<TableListResponseTable>> table;
  std::int64_t count = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"rows", &TableListResponse::table}, json::Field{"total", &TableListResponse::count}};
  }
};

// The description of the connector.
struct InfoResponse {
  std::string plugin_name;
  std::optional<std::vector<DatasourceType>> datasource_types;
  std::string version;
  std::optional<std::vector<PluginType>> type;
  std::string source_type;
  SourceType cache_type;
  PluginStatus status = false;
  std::optional<std::vector<FieldInfo>> connect_fields;
  std::optional<std::vector<AdditionalFieldInfo>> additional_connect_fields;
  PluginQueryView query_view = PluginQueryViewFields;
  std::optional<std::vector<FieldInfo>> query_fields;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"plugin_name", &InfoResponse::plugin_name},
                      json::Field{"datasource_types", &InfoResponse::datasource_types},
                      json::Field{"version", &InfoResponse::version},
                      json::Field{"type", &InfoResponse::type},
                      json::Field{"source_type", &InfoResponse::source_type},
                      json::Field{"cache_type", &InfoResponse::cache_type},
                      json::Field{"status", &InfoResponse::status},
                      json::Field{"connect_fields", &InfoResponse::connect_fields},
                      json::Field{"additional_connect_fields", &InfoResponse::additional_connect_fields},
                      json::Field{"query_view", &InfoResponse::query_view},
                      json::Field{"query_fields", &InfoResponse::query_fields}};
  }
};

}  // namespace wire
