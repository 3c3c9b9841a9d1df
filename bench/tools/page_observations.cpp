// What the model is shown of real pages, against the automation server's
// own raw snapshot: pages of the Python and PostgreSQL manuals from Debian's
// documentation packages, and long shop and booking pages of our own, all
// served on 127.0.0.1 and opened in the real browser server. For each page
// a job's task sets the focus, as the job loop does; the bench prints the
// raw snapshot's tokens, the tokens of velmor's snapshot observation (the
// navigate answer) and of browser_read_page's, and whether the fact the
// task needs is visible in each, then the time to the first page and per
// read_page step.
//
//   sudo apt-get install python3-doc postgresql-doc-15   # the manuals
//   export PLAYWRIGHT_MCP_EXECUTABLE_PATH=$(command -v chromium) VELMOR_BROWSER_NO_SANDBOX=1
//   build/bench/tools/page_observations_bench
//
// Tokens are characters / 4. With VELMOR_BENCH_DUMP set to a folder, the
// three texts of every page are written there. Run by hand; not part of the
// suite.
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "core/files.h"
#include "core/process.h"
#include "core/utf8.h"
#include "tools/browser.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor;
using Clock = std::chrono::steady_clock;

// A documentation package to serve when it is installed, under a URL prefix.
struct Manual {
  const char* prefix;  // where the bench serves it
  std::vector<fs::path> dirs;  // where Debian puts it, newest first
  const char* package;
};

// The order matters: main checks kManuals[0] for /python pages and kManuals[1] for /postgresql
// pages.
const Manual kManuals[] = {
    {"/python", {"/usr/share/doc/python3/html", "/usr/share/doc/python3-doc/html"}, "python3-doc"},
    {"/postgresql",
     {"/usr/share/doc/postgresql-doc-17/html", "/usr/share/doc/postgresql-doc-16/html",
      "/usr/share/doc/postgresql-doc-15/html"},
     "postgresql-doc"},
};

// One measured page. The fact's pieces are matched after white space is squeezed, so a piece must
// not span lines of the text it is checked against.
struct PageCase {
  const char* name;
  const char* path;
  const char* task;  // what the job is about: the browser's focus
  // What it needs to see: pieces separated by "|", each on one line of
  // the raw snapshot, all within a few lines of each other.
  const char* fact;
};

// Manual pages are served from the installed packages. The shop and booking pages are generated by
// shop_page and booking_page, and their facts match the values those functions plant.
const PageCase kPages[] = {
    {"Python os", "/python/library/os.html", "Does os.replace overwrite an existing file?",
     "will be replaced silently if the user has permission"},
    {"Python stdtypes", "/python/library/stdtypes.html",
     "What does str.removeprefix return when the string starts with the prefix?",
     "If the string starts with the|string[len(prefix):]"},
    {"Python datetime", "/python/library/datetime.html",
     "What does the %j directive of strftime print?",
     "Day of the year as a zero-padded decimal number"},
    {"Python functions", "/python/library/functions.html",
     "How does the built-in round function treat ndigits?",
     "rounded to|precision after the decimal point"},
    {"Python argparse", "/python/library/argparse.html",
     "What does nargs='?' do for an argparse argument?",
     "One argument will be consumed from the command line if possible"},
    {"Python sqlite3", "/python/library/sqlite3.html",
     "What does the isolation_level attribute of a sqlite3 connection control?",
     "This attribute controls the|transaction handling"},
    {"Python typing", "/python/library/typing.html", "What is typing.TypedDict for?",
     "Special construct to add type hints to a dictionary"},
    {"PostgreSQL psql", "/postgresql/app-psql.html", "What does the psql \\gset meta-command do?",
     "stores the query's output into psql variables"},
    {"PostgreSQL string functions", "/postgresql/functions-string.html",
     "What does split_part return?", "split_part|at occurrences of|th field"},
    {"PostgreSQL SELECT", "/postgresql/sql-select.html", "What does SELECT DISTINCT ON keep?",
     "keeps only the first row of each set of rows"},
    {"PostgreSQL date/time functions", "/postgresql/functions-datetime.html",
     "What does date_trunc do?", "Truncate to specified precision"},
    {"PostgreSQL pgbench", "/postgresql/pgbench.html", "What does the pgbench --rate option do?",
     "Execute transactions targeting the specified rate"},
    {"PostgreSQL JSON functions", "/postgresql/functions-json.html",
     "What does jsonb_path_query return?", "Returns all JSON items returned by the JSON path"},
    {"Shop: lamps", "/shop", "Find the price of the Harbour Lantern 42 lamp",
     "Harbour Lantern 42|€37.90"},
    {"Shop: lamps, sorted", "/shop?sort=price", "Find the price of the Fjord Reading Light",
     "Fjord Reading Light|€61.20"},
    {"Booking: rooms", "/booking", "How much is the Seaview Double room on 14 March?",
     "14 March|Seaview Double|€142"},
    {"Booking: search", "/booking?view=search",
     "Fill in the booking form: arrival date and number of guests", "Number of guests"},
};

// Names built from small word lists, so the pages are long and alike, as
// real shop and booking pages are.
const char* kAdjectives[] = {"Nordic", "Copper", "Willow", "Amber", "Slate", "Linen",
                             "Cedar",  "Marble", "Ivory",  "Basalt", "Coral", "Meadow"};
// Combined with kAdjectives these give 96 adjective–noun pairs, repeated over 360 cards and told
// apart only by the trailing index.
const char* kNouns[] = {"Desk Lamp", "Pendant", "Floor Light", "Wall Sconce",
                        "Table Lamp", "Spotlight", "Ceiling Fan", "Night Light"};

// Makes a 360-card product grid with filters, header and footer. by_price changes only which card
// is overwritten with the named product, and whether the price sort option is selected.
std::string shop_page(bool by_price) {
  std::string items;
  for (int i = 0; i < 360; ++i) {
    // The adjective changes every card and the noun every 12 cards. For i = 25 the name is "Copper
    // Floor Light 25".
    std::string name = fmt::format("{} {} {}", kAdjectives[i % 12], kNouns[(i / 12) % 8], i);
    // For i = 25 the price is 19 + (925 % 180) = 44 and 325 % 100 = 25 cents, giving "€44.25".
    std::string price = fmt::format("€{}.{:02}", 19 + (i * 37) % 180, (i * 13) % 100);
    // The planted product sits at card 331, or 291 in the price view, so the fact lies deep in the
    // list, past hundreds of similar cards.
    if (i == (by_price ? 291 : 331)) {
      name = by_price ? "Fjord Reading Light" : "Harbour Lantern 42";
      price = by_price ? "€61.20" : "€37.90";
    }
    items += fmt::format(
        "<li class=card><a href='/product/{0}'><img alt='' src='data:,'><h3>{1}</h3>"
        "<span class=price>{2}</span></a><p>{3} stars · ships in {4} days</p>"
        "<button>Add to cart</button><button>Save for later</button></li>\n",
        i, name, price, 3 + i % 3, 1 + i % 5);
  }
  // One checkbox per adjective, twelve in all, each labelled with its own value.
  std::string filters;
  for (const char* a : kAdjectives)
    filters += fmt::format("<label><input type=checkbox name=style value='{0}'> {0}</label>", a);
  return fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><title>Lamps and lights | Lumen "
      "House</title></head><body><header><a href='/'>Lumen House</a><nav><a href='/new'>New "
      "in</a><a href='/lamps'>Lamps</a><a href='/sale'>Sale</a><a href='/help'>Help</a></nav>"
      "<input type=search aria-label='Search the shop'><a href='/cart'>Cart (0)</a></header>"
      "<main><h1>Lamps and lights</h1><p>360 products</p><form><fieldset><legend>Style</legend>{}"
      "</fieldset><label>Sort by <select><option>Popular</option><option{}>Price, low to "
      "high</option></select></label></form><ul class=grid>{}</ul><nav aria-label=Pages><a "
      "href='?page=2'>Next page</a></nav></main><footer><p>Lumen House · free returns within 30 "
      "days</p><a href='/terms'>Terms</a><a href='/privacy'>Privacy</a></footer></body></html>",
      filters, by_price ? " selected" : "", items);
}

// Makes a rates table of 31 days by 6 rooms (186 rows) and 40 reviews. search moves the booking
// form from above the table to the end of the page.
std::string booking_page(bool search) {
  const char* rooms[] = {"Garden Single", "Courtyard Double", "Seaview Double", "Family Suite",
                         "Attic Twin",    "Harbour Suite"};
  std::string rows;
  for (int day = 1; day <= 31; ++day)
    for (int r = 0; r < 6; ++r) {
      // Day 14, room 2 would give 80 + 42 + (98 % 30) = 130. The next line sets it to 142, the
      // value the "Booking: rooms" fact expects.
      int price = 80 + r * 21 + (day * 7) % 30;
      if (day == 14 && r == 2) price = 142;
      rows += fmt::format(
          "<tr><td>{} March</td><td>{}</td><td>€{}</td><td>{} left</td><td><button>Reserve"
          "</button></td></tr>\n",
          day, rooms[r], price, 1 + (day + r) % 4);
    }
  std::string reviews;
  // Review headings reuse "N March" (N = 1 + i % 28), so one heading also reads "14 March" away
  // from the table row.
  for (int i = 0; i < 40; ++i)
    reviews += fmt::format(
        "<article><h3>Stay in {} March</h3><p>Guest {} wrote: the breakfast was good, the room "
        "quiet and the staff kind; the walk to the harbour takes ten minutes.</p></article>",
        1 + i % 28, i);
  std::string form =
      "<form><h2>Book your stay</h2><label>Arrival date <input type=date name=arrival></label>"
      "<label>Departure date <input type=date name=departure></label><label>Number of guests "
      "<select name=guests><option>1</option><option>2</option><option>3</option></select>"
      "</label><label>Promo code <input name=promo></label><button>Search rooms</button></form>";
  // The first slot takes the form only in the default view and the last only in the search view,
  // so "Number of guests" comes after all the rows and reviews when searching.
  return fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><title>Hotel Marrowby — rooms and "
      "rates</title></head><body><header><a href='/'>Hotel Marrowby</a><nav><a "
      "href='/rooms'>Rooms</a><a href='/dining'>Dining</a><a href='/offers'>Offers</a><a "
      "href='/contact'>Contact</a></nav></header><main><h1>Rooms and rates, March</h1>{}"
      "<table><thead><tr><th>Date</th><th>Room</th><th>Price per night</th><th>Availability</th>"
      "<th></th></tr></thead><tbody>{}</tbody></table><section><h2>What guests "
      "say</h2>{}</section>{}</main><footer><p>Hotel Marrowby, Quay Street 4</p></footer>"
      "</body></html>",
      search ? "" : form, rows, reviews, search ? form : "");
}

// The first listed directory that exists wins, newest first. An error while checking counts as
// absent.
std::optional<fs::path> manual_dir(const Manual& m) {
  for (const auto& dir : m.dirs) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  }
  return std::nullopt;
}

// The newest snapshot file the server wrote: its raw snapshot of the page.
std::string newest_snapshot(const fs::path& run_dir) {
  std::optional<fs::path> newest;
  fs::file_time_type when{};
  std::error_code ec;
  // The error_code overload ends the walk quietly if run_dir cannot be read, leaving no result.
  for (const auto& e : fs::recursive_directory_iterator(run_dir, ec)) {
    if (e.path().extension() != ".yml" || !e.is_regular_file()) continue;
    // `>=` lets a file with the same write time that is visited later replace the earlier one.
    if (!newest || e.last_write_time() >= when) {
      newest = e.path();
      when = e.last_write_time();
    }
  }
  // No snapshot file, or one that cannot be read, gives an empty text, which shows no fact and
  // counts zero tokens.
  if (!newest) return "";
  return core::read_file(*newest).value_or("");
}

// Collapses each run of space, tab, CR or LF into one space and drops white space at both ends: "
// a \n\t b  " becomes "a b".
std::string squeeze(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The fact shows when each of its pieces appears on a line (white space
// squeezed) and all of them within kFactLines lines of each other: a table
// row or a paragraph is spread over several snapshot lines.
constexpr std::size_t kFactLines = 20;

bool shows(std::string_view text, std::string_view fact) {
  std::vector<std::string> pieces;
  // The `<=` bound means an empty fact, or one ending in "|", yields an empty piece, and an empty
  // piece matches every line.
  for (std::size_t at = 0; at <= fact.size();) {
    auto bar = fact.find('|', at);
    if (bar == std::string_view::npos) bar = fact.size();
    pieces.push_back(squeeze(fact.substr(at, bar - at)));
    at = bar + 1;
  }
  std::vector<std::string> lines;
  // The text is cut at each newline, so a final newline adds no empty line. Empty text gives no
  // lines and so never shows a fact.
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(squeeze(text.substr(at, nl - at)));
    at = nl + 1;
  }
  // The last line each piece was seen on; every piece seen within the window.
  std::vector<std::optional<std::size_t>> seen(pieces.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool all = true;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (lines[i].find(pieces[p]) != std::string::npos) seen[p] = i;
      all = all && seen[p] && i - *seen[p] < kFactLines;
    }
    if (all) return true;
  }
  return false;
}

// Integer division rounds down, so 7 characters count as 1 token and fewer than 4 as none.
std::size_t tokens(std::string_view text) { return core::char_count(text) / 4; }

// v is taken by value, so sorting leaves the caller's vector alone. An even count averages the two
// middle values: {1, 5, 2, 8} gives 3.5. Empty gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Elapsed steady-clock time in fractional milliseconds.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
  // An executable path already set is kept; otherwise chromium is looked up on PATH. If it is not
  // found, nothing is set.
  if (!core::get_env("PLAYWRIGHT_MCP_EXECUTABLE_PATH"))
    if (auto chromium = core::find_program("chromium", core::get_env("PATH").value_or("")))
      ::setenv("PLAYWRIGHT_MCP_EXECUTABLE_PATH", chromium->c_str(), 1);
  ::setenv("VELMOR_BROWSER", "playwright", 1);

  // Manuals found are mounted at their prefix. Missing packages are only noted here and reported
  // once the server is up, and their pages are skipped later.
  httplib::Server server;
  std::vector<const char*> missing;
  for (const auto& m : kManuals) {
    if (auto dir = manual_dir(m))
      server.set_mount_point(m.prefix, dir->string());
    else
      missing.push_back(m.package);
  }
  server.Get("/shop", [](const httplib::Request& req, httplib::Response& res) {
    // Only sort=price selects the price view; any other value, or none, gives the default grid.
    res.set_content(shop_page(req.get_param_value("sort") == "price"), "text/html; charset=utf-8");
  });
  server.Get("/booking", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(booking_page(req.get_param_value("view") == "search"),
                    "text/html; charset=utf-8");
  });
  // Binds a free port on the loopback address. A result of zero or less means nothing is
  // listening, so the bench stops.
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "could not listen on 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  // Stops the server and joins its thread on every return from main, the error returns included.
  // Destroying a joinable std::thread would call std::terminate.
  struct StopServing {
    httplib::Server& server;
    std::thread& thread;
    ~StopServing() {
      server.stop();
      thread.join();
    }
  } stop_serving{server, serving};
  for (const auto& package : missing)
    std::fprintf(stderr,
                 "%s is not installed: its pages are left out (sudo apt-get install %s)\n",
                 package, package);

  // The process id in the name keeps two runs from sharing a browser directory.
  fs::path run_base = fs::temp_directory_path() / fmt::format("velmor-pages-{}", ::getpid());
  tools::Browser browser(tools::BrowserOptions{run_base});
  browser.set_screenshots(false);

  // Markdown table header; each measured page adds one row below.
  std::puts("| Page | Raw snapshot | Snapshot observation | read_page observation | Fact in raw / "
            "snapshot / read_page |");
  std::puts("|---|---:|---:|---:|:---:|");
  std::vector<double> snapshot_ratio, read_ratio, read_ms;
  int pages = 0, in_raw = 0, in_snapshot = 0, in_read = 0;
  double first_page_ms = 0;
  for (const auto& page : kPages) {
    std::string path = page.path;
    // Skips the pages of a manual that is not installed, using the index order of kManuals.
    if ((path.starts_with("/python") && !manual_dir(kManuals[0])) ||
        (path.starts_with("/postgresql") && !manual_dir(kManuals[1])))
      continue;
    std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    // The focus is set before navigating, as a job sets it from its task.
    browser.set_focus(page.task);
    auto started = Clock::now();
    auto navigated = browser.call({"browser_navigate", {{"url", url}}});
    // Only the first navigation is kept as first_page_ms, since it includes starting the browser
    // server.
    if (pages == 0) first_page_ms = ms_since(started);
    if (!navigated) {
      std::fprintf(stderr, "%s: %s\n", page.name, navigated.error().to_string().c_str());
      return 1;
    }
    // The raw snapshot is the newest .yml the server left in the browser's run directory after
    // navigating. Without a run directory it is empty.
    std::string raw = browser.run_dir() ? newest_snapshot(*browser.run_dir()) : "";
    started = Clock::now();
    // read_page is timed on every page, and the times feed the median printed at the end.
    auto read = browser.call({"browser_read_page", nlohmann::json::object()});
    read_ms.push_back(ms_since(started));
    if (!read) {
      std::fprintf(stderr, "%s: %s\n", page.name, read.error().to_string().c_str());
      return 1;
    }
    // pages is still the index of this page here, so the second page's read_page text goes to
    // "01-read_page.txt".
    if (auto dump = core::get_env("VELMOR_BENCH_DUMP")) {
      fs::create_directories(*dump);
      for (auto [kind, text] : {std::pair{"raw", &raw}, std::pair{"snapshot", &navigated->text},
                                std::pair{"read_page", &read->text}})
        (void)core::write_file_atomic(fs::path(*dump) / fmt::format("{:02}-{}.txt", pages, kind),
                                      *text, core::FileAccess::OwnerOnly);
    }
    ++pages;
    // Each of the three texts is checked for the same fact. The bools add as 0 or 1 to the counts
    // below.
    bool r = shows(raw, page.fact), s = shows(navigated->text, page.fact),
         t = shows(read->text, page.fact);
    in_raw += r;
    in_snapshot += s;
    in_read += t;
    auto mark = [](bool b) { return b ? "yes" : "no"; };
    std::printf("| %s | %zu | %zu | %zu | %s / %s / %s |\n", page.name, tokens(raw),
                tokens(navigated->text), tokens(read->text), mark(r), mark(s), mark(t));
    // The denominator is clamped to 1 so an empty observation does not divide by zero. Raw 12,000
    // tokens against an observation of 1,500 gives 8.0.
    snapshot_ratio.push_back(double(tokens(raw)) / std::max<std::size_t>(1, tokens(navigated->text)));
    read_ratio.push_back(double(tokens(raw)) / std::max<std::size_t>(1, tokens(read->text)));
  }
  browser.close();
  std::error_code ec;
  // The browser is closed first, then its run tree is removed, with any error ignored.
  fs::remove_all(run_base, ec);

  // Summary over the measured pages only; skipped manual pages are not counted.
  std::printf(
      "\n%d pages; the fact is in the raw snapshot on %d, in the snapshot observation on %d, in "
      "read_page on %d. Median raw / observation: snapshot %.1fx, read_page %.1fx.\n",
      pages, in_raw, in_snapshot, in_read, median(snapshot_ratio), median(read_ratio));
  std::printf("First page of a fresh browser (server start included): %.0f ms; read_page step: "
              "median %.0f ms.\n",
              first_page_ms, median(read_ms));
  return 0;
}
