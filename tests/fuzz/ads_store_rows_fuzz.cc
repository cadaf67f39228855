// Everything that reads stored rows back into records, on rows of any
// type and size: the input fills one row of each table (texts, blobs,
// numbers and nulls as it decides, all for the same few ads) through a
// connection of its own; then every reading operation of the store runs
// over them. Nothing may crash, leak or hand out a buffer with a failure.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ads/store/db_operator.h"
#include "ads/store/lite_db.h"
#include "ads/store/store_internal.h"

namespace {

// Shared state of every run: the scratch folder, the store under test opened on it, and a raw
// connection opened on the QEB file in that folder, through which the fuzzer writes rows directly.
struct World {
  std::string dir;
  CDBOperator store{eDBQEB};
  QEBDBCtrolDB raw;
};

World& TheWorld();

// Built on the first call and never freed, so every input reuses one store; /dev/shm is tried
// first, then /tmp, and the run aborts if neither folder can be made.
World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    char pattern[] = "/dev/shm/qebfuzz.XXXXXX";
    char fallback[] = "/tmp/qebfuzz.XXXXXX";
    char* dir = mkdtemp(pattern);
    if (dir == nullptr) dir = mkdtemp(fallback);
    if (dir == nullptr) std::abort();
    world->dir = dir;
    // The exit handler calls TheWorld again, which only returns the world already built, and
    // removes the folder with everything in it.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheWorld().dir, ec);
    });
    if (world->store.Initialize(dir, "UserData", false) != 0) std::abort();
    world->raw.open((world->dir + "/QEB").c_str());
    world->raw.execDML("PRAGMA synchronous = OFF;");
    return world;
  }();
  return *w;
}

// Binds one of six kinds of value; a blob may be up to 70000 bytes, past the 65536-byte limit
// checked on file contents below.
void BindAny(FuzzedDataProvider& in, QEBDBCtrolStatement& st, int param, unsigned fileId) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      st.bindNull(param);
      break;
    case 1:
      st.bind(param, in.ConsumeIntegral<long long>());
      break;
    case 2:
      st.bind(param, in.ConsumeRandomLengthString(64));
      break;
    case 3: {
      std::vector<std::uint8_t> blob = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 70000));
      st.bind(param, blob.data(), static_cast<int>(blob.size()));
      break;
    }
    case 4:
      st.bind(param, in.ConsumeFloatingPoint<double>());
      break;
    default:
      st.bind(param, static_cast<long long>(fileId));  // joins with the other rows
      break;
  }
}

// With columns 3 the text is "INSERT OR IGNORE INTO file_url VALUES (?,?,?);", so a row whose key
// is already taken is skipped instead of ending the input.
void FillRow(FuzzedDataProvider& in, const char* table, int columns, unsigned fileId) {
  std::string sql = std::string("INSERT OR IGNORE INTO ") + table + " VALUES (";
  for (int i = 0; i < columns; ++i) sql += i == 0 ? "?" : ",?";
  sql += ");";
  QEBDBCtrolStatement st = TheWorld().raw.compileStatement(sql.c_str());
  for (int i = 1; i <= columns; ++i) {
    // Mostly the shared id in the first column, so the rows meet.
    if (i == 1 && in.ConsumeBool()) {
      st.bind(1, static_cast<long long>(fileId));
    } else {
      BindAny(in, st, i, fileId);
    }
  }
  st.execDML();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 200000) return 0;
  World& w = TheWorld();
  FuzzedDataProvider in(data, size);
  // Only ids 0 to 3, so rows written to different tables, and the reads below, keep meeting on the
  // same few ads.
  const unsigned fileId = in.ConsumeIntegralInRange<unsigned>(0, 3);
  try {
    // Tables are emptied first so one input's rows do not carry over to the next.
    for (const char* t : {"AdFile_Info", "File_Info", "ad_Group", "ad_Language", "file_url",
                          "file_content", "AdTemplate", "ad_Playcount"}) {
      w.raw.execDML((std::string("DELETE FROM ") + t + ";").c_str());
    }
    // Only File_Type rows with an id above 5 go; rows 1 to 5 stay from one input to the next.
    w.raw.execDML("DELETE FROM File_Type WHERE Type_ID > 5;");
    const struct {
      const char* table;
      int columns;
    } tables[] = {{"AdFile_Info", 19}, {"File_Info", 10}, {"ad_Group", 2},    {"ad_Language", 2},
                  {"file_url", 3},     {"file_content", 4}, {"AdTemplate", 3}, {"ad_Playcount", 2},
                  {"File_Type", 5}};
    // Zero to two rows per table, in this fixed order, each drawn from the input.
    for (const auto& t : tables) {
      int rows = in.ConsumeIntegralInRange(0, 2);
      for (int r = 0; r < rows; ++r) FillRow(in, t.table, t.columns, fileId);
    }
  } catch (const QEBDBCtrolException&) {
    return 0;
  }

  const std::int64_t now = in.ConsumeIntegral<std::int64_t>();
  // The store's clock is fixed to a fuzzed time, so time-dependent checks such as play limits see
  // any value.
  qeb::store::Seams().now = [now] { return now; };

  std::map<unsigned, _tagAdFileInfo*> all;
  w.store.GetAdFileList(in.ConsumeIntegralInRange<unsigned>(0, 4), all);
  // The returned records belong to the caller; deleting them lets a leak checker see what the
  // store allocated.
  for (auto& [id, ad] : all) delete ad;

  _tagAdFileInfo one;
  w.store.GetAdFileInfo(fileId, one);

  std::set<_tagAdFileInfo*> list;
  std::set<unsigned> groups;
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) groups.insert(in.ConsumeIntegral<unsigned>());
  w.store.GetAdList(in.ConsumeIntegralInRange<unsigned>(0, 7), in.ConsumeRandomLengthString(8),
                    groups, in.ConsumeRandomLengthString(8), in.ConsumeIntegralInRange(0, 2),
                    in.ConsumeIntegral<unsigned>(), in.ConsumeIntegralInRange<unsigned>(0, 2), list);
  for (_tagAdFileInfo* ad : list) delete ad;

  for (unsigned segment = 0; segment < 3; ++segment) {
    char* bytes = nullptr;
    unsigned n = 0;
    unsigned rc = w.store.GetFileContent(fileId, segment, bytes, n);
    // On failure no buffer may be handed out; on success it must exist, hold at most 65536 bytes
    // and carry a zero byte at index n.
    if (rc != 0 && bytes != nullptr) std::abort();
    if (rc == 0 && (bytes == nullptr || n > 65536 || bytes[n] != 0)) std::abort();
    delete[] bytes;
  }

  std::vector<_tagADTemplateInfo> templates;
  w.store.GetAdTemplate(templates, true, static_cast<int>(fileId));
  w.store.GetAdTemplate(templates, false, 0);

  std::map<unsigned, _tagFileTypeInfo*> types;
  w.store.GetAllFileTypes(types);
  for (auto& [id, t] : types) delete t;

  unsigned id = 0;
  unsigned count = 0;
  std::string url;
  // Results of these reads are not checked; they run only so that crashes and leaks show.
  w.store.GetDefaultFileID(id, in.ConsumeBool(), in.ConsumeIntegralInRange(0, 1));
  w.store.GetAdFilePlaycountInfoTotal(fileId, count);
  w.store.GetAdFilePlaycountInfoItem(fileId, in.ConsumeIntegral<unsigned long long>(), count);
  w.store.GetFileIDRemoteUrl(fileId, url);
  return 0;
}
