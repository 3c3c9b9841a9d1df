/*
 * Keeps each stored list parsed, and for memories and procedures tokenized, in a process-wide
 * table keyed by path and checked against the file's stat stamp. load_list stats the file and
 * reuses the kept version when the stamp matches; otherwise it reads the bytes together with a
 * stamp of the same open file, decodes them and keeps the result. store_list first moves aside a
 * non-empty file that does not decode. It then lays the new list out, copying the bytes and tokens
 * of records unchanged since the current version, writes atomically and keeps what it wrote. The
 * table holds at most 24 entries and evicts the least recently used.
 */
#include "mind/list_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/files.h"
#include "core/utf8.h"

namespace velmor::mind::detail {
namespace {

namespace fs = std::filesystem;

// Enough for the three lists of a few homes; tests make many homes, and an
// entry past this many is read again when next asked for.
constexpr std::size_t kMaxEntries = 24;

// Combines seconds and nanoseconds into one count; the field names differ between Apple and other
// POSIX systems.
FileStamp stamp_of(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& m = st.st_mtimespec;
  const struct timespec& c = st.st_ctimespec;
#else
  const struct timespec& m = st.st_mtim;
  const struct timespec& c = st.st_ctim;
#endif
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec,
                   static_cast<std::int64_t>(c.tv_sec) * 1'000'000'000 + c.tv_nsec};
}

// Returns nothing for a missing or non-regular file, which load_list treats as an empty list.
std::optional<FileStamp> current_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

// The file's bytes and the stamp of exactly those bytes (taken from the
// open file, so a replacement in between cannot pair the wrong two).
std::optional<std::pair<FileStamp, std::string>> read_stamped(const fs::path& path) {
  // The stamp comes from fstat of this same descriptor, and EINTR is retried. Any other read error
  // discards the whole result.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<FileStamp, std::string>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (ok) out.emplace(stamp_of(st), std::move(text));
  }
  ::close(fd);
  return out;
}

// Only memories and procedures carry recall documents and a corpus; journal entries get neither.
template <class T>
constexpr bool kRanked = std::is_same_v<T, Memory> || std::is_same_v<T, Procedure>;

template <class T>
void rank_documents(StoredList<T>& list) {
  // Must run after documents is filled, because the corpus is built from it.
  if constexpr (kRanked<T>) list.corpus.emplace(list.documents);
}

template <class T>
std::shared_ptr<const StoredList<T>> parse(const fs::path& path) {
  auto list = std::make_shared<StoredList<T>>();
  auto read = read_stamped(path);
  // When the file cannot be opened, the result is an empty list without a stamp, so load_list does
  // not keep it.
  if (!read) return list;
  list->stamp = read->first;
  list->text = std::move(read->second);
  // On a decode failure the text is kept, so store_list can still tell a blank file from an
  // unreadable one.
  if (!decode_list<T>(list->text, list->items)) {
    list->decoded = false;
    list->items.clear();
  }
  if constexpr (kRanked<T>) {
    list->documents.reserve(list->items.size());
    for (const auto& item : list->items) list->documents.push_back(recall_document(item));
  }
  rank_documents(*list);
  return list;
}

using AnyList = std::variant<std::shared_ptr<const StoredList<Memory>>,
                             std::shared_ptr<const StoredList<Procedure>>,
                             std::shared_ptr<const StoredList<JournalEntry>>>;

struct Entry {
  AnyList list;
  std::uint64_t used = 0;
};

std::mutex g_lists_lock;
std::unordered_map<std::string, Entry> g_lists;
// Increases on every lookup hit and every keep; an entry's used value records when it was last
// touched.
std::uint64_t g_clock = 0;

template <class T>
std::shared_ptr<const StoredList<T>> kept(const fs::path& path) {
  std::lock_guard lock(g_lists_lock);
  auto it = g_lists.find(path.string());
  if (it == g_lists.end()) return nullptr;
  // A path that holds a list of another record type counts as a miss.
  auto* list = std::get_if<std::shared_ptr<const StoredList<T>>>(&it->second.list);
  if (!list) return nullptr;
  it->second.used = ++g_clock;
  return *list;
}

template <class T>
void keep(const fs::path& path, std::shared_ptr<const StoredList<T>> list) {
  std::lock_guard lock(g_lists_lock);
  // Eviction happens only when a new key would be added. It is a linear scan for the smallest used
  // value.
  if (g_lists.size() >= kMaxEntries && !g_lists.contains(path.string())) {
    auto oldest = g_lists.begin();
    for (auto it = g_lists.begin(); it != g_lists.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    g_lists.erase(oldest);
  }
  g_lists[path.string()] = Entry{std::move(list), ++g_clock};
}

}  // namespace

template <class T>
std::shared_ptr<const StoredList<T>> load_list(const fs::path& path) {
  auto stamp = current_stamp(path);
  if (!stamp) return std::make_shared<const StoredList<T>>();
  // A kept version is used only if its stamp equals the file's stamp right now; otherwise the file
  // is parsed again.
  if (auto list = kept<T>(path); list && list->stamp == stamp) return list;
  auto list = parse<T>(path);
  if (list->stamp) keep(path, list);
  return list;
}

template <class T>
Result<void> store_list(const fs::path& path, const std::vector<T>& items) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(Error::config("memory dir " + path.parent_path().string() + ": " + ec.message()));
  }
  // A file that is not a list of these records (not JSON at all, or JSON of
  // another shape) would otherwise be replaced by whatever the caller holds,
  // which is nothing of it.
  auto current = load_list<T>(path);
  // Only an existing file that does not decode and is not blank is moved aside.
  if (current->stamp && !current->decoded && !core::trim(current->text).empty()) set_aside(path);

  // Records the current version holds unchanged keep their tokens, and
  // their bytes when those are already the writer's own; a write usually
  // changes a few records of a long list.
  std::unordered_map<std::string_view, std::size_t> by_id;
  // Tries the same position first and then falls back to an id index, built once on demand. The
  // index is filled backwards, so the first occurrence of a repeated id wins. Reuse also requires
  // the whole record to compare equal.
  auto same_in_current = [&](std::size_t i) -> std::optional<std::size_t> {
    if (!current->decoded) return std::nullopt;
    const auto& old = current->items;
    std::size_t j = i;
    if (j >= old.size() || old[j].id != items[i].id) {
      if (by_id.empty())
        for (std::size_t k = old.size(); k-- > 0;) by_id[old[k].id] = k;
      auto it = by_id.find(items[i].id);
      if (it == by_id.end()) return std::nullopt;
      j = it->second;
    }
    if (!(old[j] == items[i])) return std::nullopt;
    return j;
  };

  auto next = std::make_shared<StoredList<T>>();
  next->items = items;
  // Marked laid out because these bytes come from this layout of items, so their spans can be
  // copied on the next write.
  next->laid_out = true;
  std::string& bytes = next->text;
  if (items.empty()) {
    bytes = "[]";
  } else {
    bytes.reserve(current->text.size() + 1024);
    bytes = "[\n  ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) bytes += ",\n  ";
      const std::size_t begin = bytes.size();
      auto j = same_in_current(i);
      // Tokens are reused whenever the record is unchanged, but bytes only when the current text
      // is known to be laid out.
      if (j && current->laid_out) {
        auto [from, to] = current->spans[*j];
        bytes.append(current->text, from, to - from);
      } else {
        VELMOR_TRY(encode_in_list(items[i], bytes));
      }
      next->spans.emplace_back(begin, bytes.size());
      if constexpr (kRanked<T>)
        next->documents.push_back(j ? current->documents[*j] : recall_document(items[i]));
    }
    bytes += "\n]";
  }

  if (auto written = core::write_file_atomic(path, bytes, core::FileAccess::OwnerOnly); !written) {
    std::string why = written.error().message();
    const std::string prefix = "write " + path.string() + ": ";
    // Removes the path prefix from the write error so it is not repeated after the memory-specific
    // prefix.
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return fail(Error::config("memory write " + path.string() + ": " + why));
  }
  // Writers hold the mind lock, so the file is still the one just written.
  next->stamp = current_stamp(path);
  // If the stat fails nothing is kept, and the next load parses the file again.
  if (next->stamp) {
    rank_documents(*next);
    keep(path, std::shared_ptr<const StoredList<T>>(std::move(next)));
  }
  return {};
}

TokenList recall_document(const Memory& m) { return tokens(m.text); }

// The document is the title, condition and sites followed by the tokens of each step, all in one
// list.
TokenList recall_document(const Procedure& p) {
  std::string head = p.title + " " + p.when + " ";
  for (std::size_t i = 0; i < p.sites.size(); ++i) {
    if (i > 0) head += ' ';
    head += p.sites[i];
  }
  TokenList doc;
  doc.reserve(16 * (p.steps.size() + 1));
  append_tokens(head, doc);
  for (const auto& step : p.steps) append_tokens(step, doc);
  return doc;
}

// Instantiated only for the three record types, since the templates are defined in this file.
template std::shared_ptr<const StoredList<Memory>> load_list<Memory>(const fs::path&);
template std::shared_ptr<const StoredList<Procedure>> load_list<Procedure>(const fs::path&);
template std::shared_ptr<const StoredList<JournalEntry>> load_list<JournalEntry>(const fs::path&);
template Result<void> store_list<Memory>(const fs::path&, const std::vector<Memory>&);
template Result<void> store_list<Procedure>(const fs::path&, const std::vector<Procedure>&);
template Result<void> store_list<JournalEntry>(const fs::path&, const std::vector<JournalEntry>&);

}  // namespace velmor::mind::detail
