// JSON encoding of a task response with 1,000 item rows: our indented wire writer on the
// described objects against Boost.JSON's compact serializer of the same data as a value.
// Prints MB/s, microseconds per response and the ratio of the two (of the medians when run
// with --benchmark_repetitions). Both sides format the rows' dates on every response.
#include <benchmark/benchmark.h>

#include "BenchReporter.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include "service/Http.Json.h"

namespace {

// A new field has to go into the struct, its BOOST_DESCRIBE_STRUCT list and the object built in
// Reference(), at the same position; otherwise the two sides encode different data.
struct TBenchItem {
  std::string taskItemId, taskId;
  std::int32_t itemNum = 0;
  std::string application, version;
  TDateTime taskDate;
  std::string reportedBy, assignedTo, status;
  // Holds a date in odd rows and stays default-constructed in even ones; the reference writes the
  // latter as null.
  TVariant statusDate;
  std::string fixedVersion, formSection, issue, notes;
};
BOOST_DESCRIBE_STRUCT(TBenchItem, (),
                      (taskItemId, taskId, itemNum, application, version, taskDate, reportedBy, assignedTo,
                       status, statusDate, fixedVersion, formSection, issue, notes))

struct TBenchOption {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TBenchOption, (), (name))

struct TBenchHeader {
  std::string taskId, parentId, taskNumber, projectName, subject, title;
};
BOOST_DESCRIBE_STRUCT(TBenchHeader, (), (taskId, parentId, taskNumber, projectName, subject, title))

struct TBenchResponse {
  std::int32_t count = 0;
  std::shared_ptr<TBenchHeader> task;
  std::vector<std::shared_ptr<TBenchItem>> items;
  std::vector<std::shared_ptr<TBenchOption>> reportedByOptions, assignedToOptions;
};
BOOST_DESCRIBE_STRUCT(TBenchResponse, (), (count, task, items, reportedByOptions, assignedToOptions))

constexpr int kRows = 1000;

// Built once, on the first call, which the benchmarks make before their timing loops. Both sides
// take their data from this one object.
const TBenchResponse& Response() {
  static const TBenchResponse r = [] {
    TBenchResponse r;
    r.task = std::make_shared<TBenchHeader>(
        TBenchHeader{"T000042", "", "1.2.3", "Zolva Web", "Login screen", "1.2.3 Zolva Web - Login screen"});
    for (int i = 0; i < kRows; ++i) {
      auto item = std::make_shared<TBenchItem>();
      item->taskItemId = "I" + std::to_string(100000 + i);
      item->taskId = "T000042";
      item->itemNum = i + 1;
      item->application = "Client";
      item->version = "0.9.11";
      // The day runs from 1 to 28 and wraps, so it is valid for every row: i = 27 gives 28 March,
      // i = 28 gives 1 March again.
      item->taskDate = EncodeDateTime({2024, 3, 1 + i % 28, 0, 0, 0, 0});
      // The two escaped bytes are one UTF-8 letter, so the writers also meet non-ASCII text. The
      // space after them ends the hex escape; a letter from a to f there would be read as part of
      // it.
      item->reportedBy = "Zo\xc3\xab Adams";
      item->assignedTo = "Sam Lee";
      // Every third row is "Fixed", 334 of the 1,000 starting with row 0. The same test on
      // fixedVersion below keeps the two fields consistent.
      item->status = i % 3 ? "Open" : "Fixed";
      if (i % 2) item->statusDate = EncodeDateTime({2024, 3, 5, 14, 30, 0, 0});
      item->fixedVersion = i % 3 ? "" : "0.9.12";
      item->formSection = "Header";
      // The quotes here and the line break in the notes make both encoders do escaping work in
      // each row.
      item->issue = "The \"Save\" button does nothing when the row is new";
      item->notes = "Seen twice.\nSteps: open, edit, save.";
      r.items.push_back(std::move(item));
    }
    r.count = kRows;
    for (const char* n : {"Zo\xc3\xab Adams", "Sam Lee", "Kim Park"}) {
      r.reportedByOptions.push_back(std::make_shared<TBenchOption>(TBenchOption{n}));
      r.assignedToOptions.push_back(std::make_shared<TBenchOption>(TBenchOption{n}));
    }
    return r;
  }();
  return r;
}

// The same data as a Boost.JSON value, "$id" included. Its "taskDate" texts are written anew
// from the rows' dates before every serialization (FormatDates), as the wire writer formats
// them from the objects on every response: both sides format 1,000 dates per response.
struct TReference {
  boost::json::value Value;
  // These point into Value's own tree, so they hold only while no row or key is added to or
  // removed from it. Changing a string's text leaves them valid.
  std::vector<boost::json::string*> TaskDates;  // one per row, in the order of Response().items
};

// Returned non-const because FormatDates rewrites the shared tree; benchmarks using it must
// therefore run on one thread.
TReference& Reference() {
  static TReference ref = [] {
    const TBenchResponse& r = Response();
    // Counts objects in the order they are built: the root is 1, the task 2, the items 3 to 1002,
    // the reportedBy options 1003 to 1005 and the assignedTo options 1006 to 1008. Reordering the
    // steps below would renumber them.
    std::int64_t id = 0;
    auto option = [&](const TBenchOption& o) { return boost::json::object{{"$id", ++id}, {"name", o.name}}; };
    boost::json::object root{{"$id", ++id}, {"count", r.count}};
    root["task"] = boost::json::object{{"$id", ++id},
                                       {"taskId", r.task->taskId},
                                       {"parentId", r.task->parentId},
                                       {"taskNumber", r.task->taskNumber},
                                       {"projectName", r.task->projectName},
                                       {"subject", r.task->subject},
                                       {"title", r.task->title}};
    boost::json::array items;
    for (const auto& i : r.items) {
      // Keys keep their insertion order, so statusDate is added after this list and before
      // fixedVersion to stand where the struct has it. The empty taskDate must be a string, since
      // as_string() below throws on another kind.
      boost::json::object o{{"$id", ++id},
                            {"taskItemId", i->taskItemId},
                            {"taskId", i->taskId},
                            {"itemNum", i->itemNum},
                            {"application", i->application},
                            {"version", i->version},
                            {"taskDate", ""},
                            {"reportedBy", i->reportedBy},
                            {"assignedTo", i->assignedTo},
                            {"status", i->status}};
      // A TVariant holding a date goes out as its number on both sides.
      if (std::holds_alternative<TDateTime>(i->statusDate))
        o["statusDate"] = std::get<TDateTime>(i->statusDate).Value;
      else
        o["statusDate"] = nullptr;
      o["fixedVersion"] = i->fixedVersion;
      o["formSection"] = i->formSection;
      o["issue"] = i->issue;
      o["notes"] = i->notes;
      items.push_back(std::move(o));
    }
    root["items"] = std::move(items);
    boost::json::array reported, assigned;
    for (const auto& o : r.reportedByOptions) reported.push_back(option(*o));
    for (const auto& o : r.assignedToOptions) assigned.push_back(option(*o));
    root["reportedByOptions"] = std::move(reported);
    root["assignedToOptions"] = std::move(assigned);
    // The pointers are gathered only once the tree is complete, because growing the items array
    // moves its elements. Returning the result does not disturb them: moving a value hands over
    // its storage without relocating the rows.
    TReference result{boost::json::value(std::move(root)), {}};
    for (auto& item : result.Value.at("items").as_array())
      result.TaskDates.push_back(&item.as_object().at("taskDate").as_string());
    return result;
  }();
  return ref;
}

// Writes every row's date into the reference value, into the strings' own storage.
const boost::json::value& FormatDates(TReference& ref, std::string& scratch) {
  // Relies on TaskDates having one entry per row in the same order, as Reference() builds it. The
  // scratch string comes from the caller so that its capacity survives from row to row and from
  // response to response.
  const auto& items = Response().items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    scratch.clear();
    AppendIsoDateTime(scratch, items[i]->taskDate);
    ref.TaskDates[i]->assign(scratch);
  }
  return ref.Value;
}

void SetCounters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // kIsRate divides the iterations by the elapsed seconds and kInvert turns that into seconds per
  // response: 500 iterations in 1 s give 500 per second, hence 0.002 s, shown as 2m.
  state.counters["time/response"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// A fresh string per response.
void BM_WireWriter(benchmark::State& state) {
  const TBenchResponse& r = Response();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = TransferObjectToJson(r);
    // Every pass encodes the same data, so the size of the last body stands for them all when the
    // throughput is computed.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_WireWriter);

void BM_BoostJsonCompact(benchmark::State& state) {
  TReference& ref = Reference();
  std::string scratch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The dates are formatted inside the timed loop on purpose; moved out of it, this side would
    // be spared work that the wire writer does.
    std::string body = boost::json::serialize(FormatDates(ref, scratch));
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_BoostJsonCompact);

// One buffer kept between responses, as the service layer's worker threads do.
void BM_WireWriterReusedBuffer(benchmark::State& state) {
  const TBenchResponse& r = Response();
  std::string body;
  for (auto _ : state) {
    // Clearing drops the text but keeps the capacity, so after the first response the string
    // normally need not grow. The writer itself is made anew for each one.
    body.clear();
    TJsonWriter w(body);
    WriteTransferObject(w, r);
    w.Finish();
    benchmark::DoNotOptimize(body.data());
  }
  SetCounters(state, body.size());
}
BENCHMARK(BM_WireWriterReusedBuffer);

void BM_BoostJsonCompactReusedBuffer(benchmark::State& state) {
  TReference& ref = Reference();
  std::string scratch;
  std::string body;
  boost::json::serializer sr;
  for (auto _ : state) {
    body.clear();
    // The serializer keeps only a pointer to the value, so the value must stay unchanged until
    // done() is true; the next dates are written only after that.
    sr.reset(&FormatDates(ref, scratch));
    while (!sr.done()) {
      const std::size_t used = body.size();
      // Leaves at least 4,096 free bytes for each read. If every read fills its space, a new
      // buffer grows to 4,096, 12,288 and then 28,672 bytes; later responses start at the full
      // capacity kept from before. Bytes added by resize are zeroed first, which counts in the
      // measured time.
      body.resize(std::max(body.capacity(), used * 2 + 4096));
      const auto piece = sr.read(body.data() + used, body.size() - used);
      // Cuts the string back to what was really written, so the next piece follows without a gap
      // and the final size is the body's length.
      body.resize(used + piece.size());
    }
    benchmark::DoNotOptimize(body.data());
  }
  SetCounters(state, body.size());
}
BENCHMARK(BM_BoostJsonCompactReusedBuffer);

}  // namespace

int main(int argc, char** argv) {
  TRecordingReporter reporter(TBenchClock::Cpu);
  reporter.Run(argc, argv);
  // Times are CPU nanoseconds per response.
  for (const char* suffix : {"", "ReusedBuffer"}) {
    // The suffix pairs like with like: fresh string against fresh string, then reused buffer
    // against reused buffer.
    const double ours = reporter.At(std::string("BM_WireWriter") + suffix);
    const double ref = reporter.At(std::string("BM_BoostJsonCompact") + suffix);
    // Skips a pair if either side was filtered out or failed, which also keeps zero out of the
    // division.
    if (ours <= 0 || ref <= 0) continue;
    // Dividing nanoseconds by 1,000 gives microseconds: 3,000,000 ns against 2,000,000 ns prints
    // 3000, 2000 and a ratio of 1.50. The aim is only printed; missing it does not change the exit
    // code.
    std::printf("%-14s wire writer %.0f us/response, Boost.JSON compact %.0f us/response, ratio %.2f (aim: at most 2)\n",
                *suffix ? "reused buffer:" : "fresh string:", ours / 1000, ref / 1000, ours / ref);
  }
  std::printf("both sides format the %d rows' dates per response; ours indents, the reference is compact\n", kRows);
  benchmark::Shutdown();
  return 0;
}
