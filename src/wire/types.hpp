#pragma once
// The shared value types of the plugin protocol: enumerations, form fields
// and their values, column descriptions. An enumeration holds any value of
// its storage type; only the named values have a meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace wire {

enum ColumnType : std::int64_t {
  ColumnTypeString = 0,
  ColumnTypeNumber = 1,
  ColumnTypeDate = 2,
  ColumnTypeBoolean = 3,
};

// "int", "timestamp", "bool" for the number, date and boolean types; "string" for every other value.
std::string_view ToString(ColumnType type);

enum SortOrder : std::int8_t {
  SortOrderAsc = 1,
  SortOrderDesc = 2,
};

enum ProgressType : std::int8_t {
  ProgressTypeBytes = 1,
  ProgressTypeRows = 2,
};

enum PluginQueryView : std::int64_t {
  PluginQueryViewFields = 0,
  PluginQueryViewFile = 1,
  PluginQueryViewList = 2,
  PluginQueryViewMultiList = 3,
  PluginQueryViewPaginatedList = 4,
  PluginQueryViewTable = 5,
};

using PluginType = std::string;
inline constexpr std::string_view PluginTypeSource = "source";
inline constexpr std::string_view PluginTypeDataset = "dataset";
inline constexpr std::string_view PluginTypeDataReader = "reader";

using PluginFileType = std::string;
inline constexpr std::string_view PluginFileTypeJson = ".json";

using SourceType = std::string;
inline constexpr std::string_view SourceTypeXLS = "xls";
inline constexpr std::string_view SourceTypeXML = "xml";
inline constexpr std::string_view SourceTypeCSV = "csv";
inline constexpr std::string_view SourceTypeJSON = "json";
inline constexpr std::string_view SourceTypeMongo = "mongo";
inline constexpr std::string_view SourceTypeClickHouse = "clickhouse";
inline constexpr std::string_view SourceTypePostgres = "postgres";
inline constexpr std::string_view SourceTypeMySql = "mysql";
inline constexpr std::string_view SourceTypeSqlServer = "sqlserver";
inline constexpr std::string_view SourceTypeBigQuery = "bigquery";
inline constexpr std::string_view SourceTypeVertica = "vertica";
inline constexpr std::string_view SourceTypeMSSql = "mssql";
inline constexpr std::string_view SourceTypeOracle = "oracle";
inline constexpr std::string_view SourceTypeEpm = "epm";
inline constexpr std::string_view SourceTypeYDB = "ydb";

using PluginStatus = bool;

// One named value of a form, as the platform sends it back.
struct FieldValue {
  std::string name;
  std::string value;
  std::vector<std::string> multi_value;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &FieldValue::name}, json::Field{"value", &FieldValue::value},
                      json::Field{"multi_value", &FieldValue::multi_value}};
  }
};

struct LabelLanguage {
  std::string region;  // "ru" or "en"
  std::string value;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"region", &LabelLanguage::region}, json::Field{"value", &LabelLanguage::value}};
  }
};

struct FieldValidation {
  std::string type;   // rule name
  std::string value;  // rule parameter

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"type", &FieldValidation::type}, json::Field{"value", &FieldValidation::value}};
  }
};

struct StringFormatParameter {
  std::string name;    // the variable whose display is customised
  std::string output;  // JavaScript source that renders it

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &StringFormatParameter::name},
                      json::Field{"output", &StringFormatParameter::output}};
  }
};

// One input of the connection or query form.
struct FieldInfo {
  std::optional<std::vector<LabelLanguage>> labels;
  std::optional<std::vector<LabelLanguage>> placeholder;
  std::optional<std::vector<LabelLanguage>> help;
  std::optional<std::vector<StringFormatParameter>> string_format_parameters;
  std::string type;
  std::string name;
  std::string value;
  std::optional<std::vector<std::string>> multi_value;
  std::optional<std::vector<PluginFileType>> file_type;
  std::optional<std::vector<FieldValidation>> validation;
  bool keep_secure = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"labels", &FieldInfo::labels},
                      json::Field{"placeholder", &FieldInfo::placeholder},
                      json::Field{"help", &FieldInfo::help},
                      json::Field{"string_format_parameters", &FieldInfo::string_format_parameters},
                      json::Field{"type", &FieldInfo::type},
                      json::Field{"name", &FieldInfo::name},
                      json::Field{"value", &FieldInfo::value},
                      json::Field{"multi_value", &FieldInfo::multi_value},
                      json::Field{"file_type", &FieldInfo::file_type},
                      json::Field{"validation", &FieldInfo::validation},
                      json::Field{"keep_secure", &FieldInfo::keep_secure}};
  }
};

struct AdditionalFieldInfo {
  std::string datasource_type_name;
  std::optional<std::vector<FieldInfo>> connect_fields;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"datasource_type_name", &AdditionalFieldInfo::datasource_type_name},
                      json::Field{"connect_fields", &AdditionalFieldInfo::connect_fields}};
  }
};

struct DatasourceType {
  std::string name;
  std::string logo_link;
  std::string title;  // when not empty, the front end names the connector by it
  std::optional<std::vector<LabelLanguage>> translation;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &DatasourceType::name}, json::Field{"logo_link", &DatasourceType::logo_link},
                      json::Field{"title", &DatasourceType::title},
                      json::Field{"translation", &DatasourceType::translation}};
  }
};

// One column of a result. Its keys are its field names; lower-case keys
// ("name", "baseType") fill it too, by the case-insensitive match.
struct ColumnInfo {
  std::string name;
  std::string path;
  std::string type;  // the database's type name
  ColumnType base_type = ColumnTypeString;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"Name", &ColumnInfo::name}, json::Field{"Path", &ColumnInfo::path},
                      json::Field{"Type", &ColumnInfo::type}, json::Field{"BaseType", &ColumnInfo::base_type}};
  }
};

struct ResultDatasetList {
  std::string id;
  std::string name;
  std::optional<bool> next;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"id", &ResultDatasetList::id}, json::Field{"name", &ResultDatasetList::name},
                      json::Field{"next", &ResultDatasetList::next}};
  }
};

}  // namespace wire
