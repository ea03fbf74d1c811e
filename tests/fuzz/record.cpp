// Stored code-file records as arbitrary bytes. A record that reads must write out again
// and read back as the same record; the page's form of it must be JSON.
#include "code_files_local/store.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/json.hpp"

namespace cfl = code_files_local;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  auto record = cfl::parse_record(bytes);
  if (!record) {
    FUZZ_EXPECT(!record.error().empty());
    return 0;
  }
  auto text = cfl::record_text(*record);
  FUZZ_EXPECT(text.has_value());
  auto again = cfl::parse_record(*text);
  FUZZ_EXPECT(again.has_value());
  const auto& a = *record;
  const auto& b = *again;
  FUZZ_EXPECT(a.id == b.id && a.name == b.name && a.language == b.language && a.code == b.code &&
              a.created_at == b.created_at && a.updated_at == b.updated_at);
  FUZZ_EXPECT(platform::SortedJson::accept(platform::to_json_text(platform::decode::encode(a))));
  FUZZ_EXPECT(
      platform::SortedJson::accept(platform::to_json_text(platform::decode::encode(cfl::meta_of(a, size)))));
  return 0;
}
