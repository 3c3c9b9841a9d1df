// Internal to the mind: the stored lists as last read or written, kept
// parsed and (for recall) tokenized while their file is unchanged, with
// each record's bytes in the file, so a write encodes only the records that
// changed since this process last wrote the list. At the list caps parsing and tokenizing was most of a recall,
// and encoding the whole list most of marking one used.
//
// Process-wide and thread-safe: entries are immutable once made and handed
// out shared; the table has a mutex of its own, held only to look up or
// replace an entry (never while reading, parsing or writing a file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mind/records.h"
#include "mind/text_rank.h"

namespace velmor::mind::detail {

// What tells one version of a file from another: a write replaces the file
// (a new inode), and its size and change times move with its content.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One version of a stored list.
template <class T>
struct StoredList {
  std::optional<FileStamp> stamp;  // none: there was no file
  bool decoded = true;             // false: a file that is not a list of T
  std::string text;                // the file's bytes
  std::vector<T> items;
  // True when `text` is exactly write_list's layout of `items`, as only a
  // version this process wrote is known to be (a file read from disk may
  // have been edited by hand into any layout JSON allows); `spans` are then
  // each item's bytes in `text`.
  bool laid_out = false;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // Recall's word tokens of each item (memories and procedures only) and
  // the corpus ranking them.
  std::vector<TokenList> documents;
  std::optional<Corpus> corpus;
};

// The list at `path` as it is now: the kept version when the file's stamp
// is unchanged, else read, parsed and kept. Never fails (see read_list).
template <class T>
std::shared_ptr<const StoredList<T>> load_list(const std::filesystem::path& path);

// Writes `items` as write_list describes, reusing the tokens of records the
// current version holds unchanged (and their bytes when that version is
// laid out), and keeps what was written as the new version.
template <class T>
Result<void> store_list(const std::filesystem::path& path, const std::vector<T>& items);

// records.cpp: the stored form of one record. The items of `text` when it
// is a list of T (the rules of read_list); appending one
// record to `out` as write_list lays it out inside its list (indented two
// spaces past the brackets), failing with "memory encode: ..." on a text
// that is not UTF-8; moving an unreadable file aside.
template <class T>
bool decode_list(std::string_view text, std::vector<T>& items);
template <class T>
Result<void> encode_in_list(const T& item, std::string& out);
void set_aside(const std::filesystem::path& path);

// The words recall ranks a memory or a procedure by.
TokenList recall_document(const Memory& m);
TokenList recall_document(const Procedure& p);

}  // namespace velmor::mind::detail
