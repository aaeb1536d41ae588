/*
 * Reads an Op request from JSON, either an object whose "op" key names the operation or an array
 * whose first element is that name and whose later elements are the fields. variant_index turns
 * the name into a position in kNames, and read_fields hands the remaining fields to the Record of
 * that position, which builds the variant's struct; read_as then wraps it in Op. Each Record is a
 * function-local static, so it is built once, on first use, and shared by later calls on any
 * thread.
 */
#include "core/local_files/op.h"

#include <array>
#include <string_view>
#include <vector>

#include "framework/reader.h"

namespace wexo_desktop::core::local_files {
namespace {

namespace reader = framework::reader;
using framework::fail;
using reader::Record;
using reader::RecordName;

// The order matters: index i picks the i-th alternative of Op::value and the i-th case of
// read_fields, so a name added here needs a record and a case at the same position.
constexpr std::array<std::string_view, 8> kNames{"list", "stat",  "search", "create_folder",
                                                 "move", "write", "trash",  "restore"};

RecordName variant(const char* name) {
  return RecordName{"struct variant", name};
}

// "path" is marked required and "hidden" defaulted, so a request without "path" fails while one
// without "hidden" is still read.
const Record<Op::List>& list_record() {
  static const Record<Op::List> r{
      variant("Op::List"),
      {reader::required("path", &Op::List::path), reader::defaulted("hidden", &Op::List::hidden)}};
  return r;
}
const Record<Op::Stat>& stat_record() {
  static const Record<Op::Stat> r{variant("Op::Stat"), {reader::required("path", &Op::Stat::path)}};
  return r;
}
const Record<Op::Search>& search_record() {
  static const Record<Op::Search> r{
      variant("Op::Search"),
      {reader::required("path", &Op::Search::path), reader::optional("name", &Op::Search::name),
       reader::optional("content", &Op::Search::content), reader::optional("limit", &Op::Search::limit)}};
  return r;
}
const Record<Op::CreateFolder>& create_folder_record() {
  static const Record<Op::CreateFolder> r{variant("Op::CreateFolder"),
                                          {reader::required("path", &Op::CreateFolder::path)}};
  return r;
}
const Record<Op::Move>& move_record() {
  static const Record<Op::Move> r{
      variant("Op::Move"),
      {reader::required("from", &Op::Move::from), reader::required("to", &Op::Move::to),
       reader::defaulted("createFolders", &Op::Move::create_folders)}};
  return r;
}
const Record<Op::Write>& write_record() {
  static const Record<Op::Write> r{
      variant("Op::Write"),
      {reader::required("path", &Op::Write::path), reader::required("content", &Op::Write::content),
       reader::defaulted("replace", &Op::Write::replace)}};
  return r;
}
const Record<Op::Trash>& trash_record() {
  static const Record<Op::Trash> r{
      variant("Op::Trash"),
      {reader::required("path", &Op::Trash::path), reader::defaulted("ifEmpty", &Op::Trash::if_empty)}};
  return r;
}
const Record<Op::Restore>& restore_record() {
  static const Record<Op::Restore> r{
      variant("Op::Restore"),
      {reader::required("trashed", &Op::Restore::trashed), reader::required("to", &Op::Restore::to)}};
  return r;
}

// The variant that "op" names.
framework::Result<std::size_t> variant_index(const nlohmann::json& tag) {
  // A tag that is not a string, such as 3 or null, fails here as the wrong type before any name is
  // compared.
  if (!tag.is_string()) return fail(reader::invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  // Names match exactly and case by case: "stat" gives 1, while "Stat" matches nothing.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (name == kNames[i]) return i;
  // For an unknown name such as "copy", the message lists all eight names through one_of.
  return fail(framework::Error("unknown variant `" + name + "`, expected " +
                               reader::one_of(std::vector<std::string_view>(kNames.begin(), kNames.end()))));
}

template <class T>
framework::Result<Op> read_as(const Record<T>& record, const nlohmann::json& fields, std::size_t offset) {
  auto read = record.read_from(fields, offset);
  if (!read) return fail(std::move(read).error());
  return Op{std::move(*read)};
}

// Reads the fields of variant `index` from an object without its tag, or from an array after it.
framework::Result<Op> read_fields(std::size_t index, const nlohmann::json& fields, std::size_t offset) {
  // variant_index only returns 0 to 7, so the default case is reached for index 7 alone, the
  // restore record.
  switch (index) {
    case 0:
      return read_as(list_record(), fields, offset);
    case 1:
      return read_as(stat_record(), fields, offset);
    case 2:
      return read_as(search_record(), fields, offset);
    case 3:
      return read_as(create_folder_record(), fields, offset);
    case 4:
      return read_as(move_record(), fields, offset);
    case 5:
      return read_as(write_record(), fields, offset);
    case 6:
      return read_as(trash_record(), fields, offset);
    default:
      return read_as(restore_record(), fields, offset);
  }
}

}  // namespace

framework::Result<Op> Op::read(nlohmann::json request) {
  const framework::Error missing_op("missing field `op`");
  // The request is taken by value, so erasing the tag below changes only this copy.
  if (request.is_object()) {
    auto tag = request.find("op");
    if (tag == request.end()) return fail(missing_op);
    const auto index = TRY(variant_index(*tag));
    // The tag is erased because the records refuse unknown keys, and "op" would otherwise be one.
    request.erase(tag);
    return read_fields(index, request, 0);
  }
  if (request.is_array()) {
    // An empty array has no tag, so it gets the same "missing field `op`" error as an object
    // without one.
    if (request.empty()) return fail(missing_op);
    const auto index = TRY(variant_index(request.front()));
    // Offset 1 makes the record read its fields in order from the second element, past the tag.
    return read_fields(index, request, 1);
  }
  // Any other JSON value, such as a string, number or null, is refused as the wrong type for the
  // whole request.
  return fail(reader::invalid_type(request, "internally tagged enum Op"));
}

}  // namespace wexo_desktop::core::local_files
