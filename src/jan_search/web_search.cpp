#include "jan_search/web_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "jan_search/config.hpp"
#include "jan_search/search_log.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#ifndef QUORBIN_SERPER_ENDPOINT
// A build that defines this macro beforehand sends its searches to that endpoint instead.
#define QUORBIN_SERPER_ENDPOINT "https://google.serper.dev/search"
#endif

namespace jan_search {
namespace {

constexpr std::string_view kTarget = "quorbin_ai_lib::jan_search";

constexpr std::string_view kNoKey = "Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.";

// The formatter keeps re-breaking this text at every run.
// clang-format off
constexpr std::string_view kUnitNote =
    "⚠️ Lưu ý đơn vị (quan trọng): Trong kết quả tìm kiếm Việt Nam, dấu chấm/phẩy dùng ngược với quốc "
    "tế. "
    "'184,000' nghĩa là 184.000 (một trăm tám mươi tư nghìn). Giá vàng Việt Nam: đơn vị là VND/lượng "
    "(1 lượng = 37.5g). '184,000' hoặc '18,400,000' đều là giá mỗi lượng vàng (khoảng 184 triệu đồng). "
    "XAU/USD '5,278' nghĩa là 5.278 USD/ounce. Hãy giải thích rõ đơn vị khi trả lời.\n\n";
// clang-format on

constexpr std::array<std::string_view, 7> kUnitWords = {"vàng", "gold",   "giá",        "đô",
                                                        "usd",  "tỷ giá", "chứng khoán"};

// The limit counts bytes, not characters; the cut falls on a character boundary, so the result can
// be a little shorter than max_bytes.
std::string_view cut(std::string_view s, std::size_t max_bytes) {
  return platform::text::cut_at_boundary(s, max_bytes);
}

// A member that is a string, else the fallback.
std::string string_or(const platform::SortedJson& v, const char* key, std::string_view fallback) {
  // A value that is not an object, a missing member and a member of another type all lead to the
  // fallback, so get is reached only for a real string.
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The pointer refers into v and is valid only while v lives unchanged. A member holding JSON null
// still gives a non-null pointer, so callers check the type as well.
const platform::SortedJson* member(const platform::SortedJson& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string error_entry(std::string_view error, std::string_view query) {
  return fmt::format("ERROR {} — query=\"{}\"", error, query);
}

}  // namespace

std::string_view serper_endpoint() { return QUORBIN_SERPER_ENDPOINT; }

SearchTarget default_search_target() {
  return {std::string(serper_endpoint()), std::filesystem::path(kSearchLogPath), std::chrono::seconds(15)};
}

// Only the upper end is limited: 25 becomes 10, 3 stays 3, and an explicit 0 stays 0 instead of
// becoming the default 5.
std::uint64_t effective_count(std::optional<std::uint64_t> requested) {
  return requested ? std::min<std::uint64_t>(*requested, 10) : 5;
}

std::string search_request_body(std::string_view query, std::uint64_t num) {
  platform::Value body = platform::Value::object();
  body["gl"] = "vn";
  body["hl"] = "vi";
  body["num"] = num;
  body["q"] = std::string(query);
  return platform::to_json_text(body);
}

std::string format_serper_results(std::string_view reply_text, std::string_view query) {
  auto data = platform::SortedJson::parse(reply_text, nullptr, /*allow_exceptions=*/false);
  // An unparsable reply becomes ordinary answer text, so web_search reports success for it, not an
  // error.
  if (data.is_discarded()) return fmt::format("Search results for \"{}\": (could not parse response)", query);

  std::string out = fmt::format("## Google Search Results: \"{}\"\n\n", query);

  // The unit words are lower-case, so the query is lowered before matching. They match as
  // substrings: "XAUUSD" contains "usd". The note is added once however many words match.
  const std::string lower = platform::text::to_lower(query);
  if (std::any_of(kUnitWords.begin(), kUnitWords.end(),
                  [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
    out += kUnitNote;

  if (const auto* kg = member(data, "knowledgeGraph"); kg && kg->is_object()) {
    const auto* title = member(*kg, "title");
    const auto* desc = member(*kg, "description");
    // There are no fallbacks here: unless both title and description are strings, the featured
    // line is left out.
    if (title && title->is_string() && desc && desc->is_string())
      out += fmt::format("**Featured: {}** — {}\n\n", title->get<std::string>(), desc->get<std::string>());
  }

  if (const auto* organic = member(data, "organic"); organic && organic->is_array()) {
    std::size_t n = 0;
    for (const auto& r : *organic) {
      // The cap is tested before n grows, so entries are numbered 1 to 8 and a ninth ends the
      // loop, even though a request may ask for 10.
      if (n == 8) break;
      ++n;
      out += fmt::format("{}. **{}**\n   {}\n   Source: {}\n\n", n, string_or(r, "title", "(no title)"),
                         string_or(r, "snippet", "(no snippet)"), string_or(r, "link", ""));
    }
  }

  if (const auto* paa = member(data, "peopleAlsoAsk"); paa && paa->is_array() && !paa->empty()) {
    out += "### Related Questions:\n";
    std::size_t n = 0;
    for (const auto& q : *paa) {
      // The counter advances for each entry looked at, not each one printed. If the second of five
      // entries has no question string, only the first and third are listed.
      if (n++ == 3) break;
      if (const auto* question = member(q, "question"); question && question->is_string())
        out += fmt::format("- {}\n", question->get<std::string>());
    }
    out += "\n";
  }
  return out;
}

std::expected<std::string, std::string> web_search(std::string_view query,
                                                   std::optional<std::uint64_t> num_results,
                                                   const SearchTarget& target) {
  auto log = [&](std::string_view entry) { append_search_log_to(target.log_path, entry); };

  const std::string key = get_serper_key();
  if (key.empty()) {
    log(fmt::format("ERROR no_key — query=\"{}\"", query));
    return std::unexpected(std::string(kNoKey));
  }

  const std::uint64_t num = effective_count(num_results);
  platform::log::info(kTarget, "[Jan Search] 🔍 query=\"{}\" n={}", platform::log::outside(query), num);
  log(fmt::format("QUERY n={} — \"{}\"", num, query));

  // Checked here as well as by the client, so that the refusal keeps its own wording.
  if (!platform::http::is_header_value(key)) {
    std::string err = "Serper network error: builder error: the API key is not a valid header value";
    log(error_entry(err, query));
    return std::unexpected(std::move(err));
  }

  platform::http::Request req;
  req.method = "POST";
  req.url = target.endpoint;
  req.headers = {{"X-API-KEY", key}, {"Content-Type", "application/json"}};
  req.body = search_request_body(query, num);
  req.timeout = target.timeout;

  // Streamed so that a failure after the status line (a reply that stalls, say) is told
  // apart from a failure to send.
  bool got_head = false;
  std::string body;
  platform::http::StreamHandlers handlers;
  handlers.on_head = [&](const platform::http::Response&) {
    got_head = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto sent = platform::http::stream(req, handlers);
  if (!sent) {
    if (got_head) return std::unexpected("Serper response read error: " + sent.error().message);
    std::string err = "Serper network error: " + sent.error().message;
    log(error_entry(err, query));
    return std::unexpected(std::move(err));
  }

  platform::http::Response resp = std::move(*sent);
  resp.body = std::move(body);
  const std::string text = resp.text();

  if (!resp.is_success()) {
    std::string err = fmt::format("Serper API error HTTP {}: {}", resp.status_line(), cut(text, 500));
    log(error_entry(err, query));
    platform::log::error(kTarget, "[Jan Search] ❌ {}", platform::log::outside(err));
    return std::unexpected(std::move(err));
  }

  platform::log::info(kTarget, "[Jan Search] ✅ raw response {} bytes", text.size());
  log(fmt::format("RAW_BYTES={} — query=\"{}\"", text.size(), query));
  log(fmt::format("RAW_PREVIEW — {}", cut(text, 2000)));

  std::string answer = format_serper_results(text, query);
  platform::log::info(kTarget, "[Jan Search] 📝 formatted {} chars for model", answer.size());
  log(fmt::format("FORMATTED_OUTPUT —\n{}", cut(answer, 3000)));
  return answer;
}

std::expected<std::string, std::string> jan_web_search(std::string_view query,
                                                       std::optional<std::uint64_t> num_results) {
  return web_search(query, num_results, default_search_target());
}

}  // namespace jan_search
