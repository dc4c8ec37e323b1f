// The line view's figures from an archive of known runs, from an archive made before the
// facts were kept, and from the real PostgreSQL server the runs were forwarded to.
#include "archive/line_database.h"
#include "archive/line_view.h"
#include "archive/run_facts.h"
#include "archive/run_store.h"
#include "archive_support.h"
#include "pg_server.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSqlQuery>
#include <QTemporaryDir>

using namespace tolvek;
using namespace archivetest;
using testsupport::PgServer;

namespace {

using V = TRunVerdict;

struct TKnownRun
{
    const char* started;
    const char* bench;
    const char* serial;
    V verdict;
    const char* failedTest; // a counted "<FAILED>" line of the report, or ""
    const char* message;    // the failed step's message, or ""
    bool transferFailed;
    std::vector<TStepRecord> steps;
    TMeasurements measured;
};

// Stored in this order: SN-B's retest comes before its first run, as a late forward would.
const TKnownRun kKnown[] = {
        {"2026-12-08T08:10:00+01:00",
         "b1",
         "SN-A",
         V::Passed,
         "",
         "",
         false,
         {{"echo", 2, true}, {"upload", 400, true}, {"download", 300, true}},
         {0.5, 2.5, 3.0}},
        {"2026-12-08T09:05:00+01:00", "b2", "SN-B", V::Passed, "", "", false, {}, {}},
        {"2026-12-08T08:40:00+01:00",
         "b1",
         "SN-B",
         V::Failed,
         "test RTC <FAILED> no answer",
         "",
         false,
         {{"echo", 4, true}, {"upload", 500, false}},
         {1.5, std::nullopt, std::nullopt}},
        {"2026-12-08T09:30:00+01:00",
         "b2",
         "",
         V::Failed,
         "",
         "Блок не отвечает",
         false,
         {{"echo", 1000, false}},
         {}},
        {"2026-12-09T10:00:00+01:00", "b1", "SN-C", V::Failed, "", "", true, {}, {}},
        {"2026-12-09T10:20:00+01:00", "b2", "sn-a", V::Aborted, "", "", false, {}, {}},
        {"2026-12-09T10:40:00+01:00",
         "b1",
         "SN-D",
         V::Failed,
         "test RTC <FAILED> late",
         "",
         false,
         {},
         {}},
};

std::vector<TRunRecord> StoreKnown(const QString& path)
{
    TRunArchive archive(path);
    std::vector<TRunRecord> runs;
    for (const auto& k : kKnown) {
        auto r = MakeRun(k.started, k.serial, k.verdict);
        r.Station = k.bench;
        if (*k.failedTest)
            r.Report.push_back(k.failedTest);
        r.Report.push_back("test TAMPER <FAILED> open"); // not counted: never a check here
        if (*k.message)
            r.Message = k.message;
        if (k.transferFailed)
            r.Transfer = TTransferRecord{false, "wrong data"};
        r.Steps = k.steps;
        r.Measurements = k.measured;
        EXPECT_TRUE(archive.Store(r).Stored);
        runs.push_back(r);
    }
    return runs;
}

const TViewPeriod kAll{}, kFirstDay{{2026, 12, 8}, {2026, 12, 8}},
        kSecondDay{{2026, 12, 9}, {2026, 12, 9}};

// Every answer of the view, for comparing two views whole.
QJsonObject Everything(TLineView& view, const std::vector<TRunRecord>& runs)
{
    QJsonObject all;
    int n = 0;
    for (const auto& p : {kAll, kFirstDay, kSecondDay}) {
        const QString k = QString::number(n++);
        all["summary" + k] = view.Summary(p);
        all["yield" + k] = view.YieldPerDay(p);
        all["hours" + k] = view.RunsPerHour(p);
        all["pareto" + k] = view.Pareto(p);
        all["rtc" + k] = view.RunsOfCheck(p, "test RTC");
        all["steps" + k] = view.StepMedians(p);
        all["rates" + k] = view.TransferRates(p);
        all["benchYield" + k] = view.YieldPerBenchDay(p);
        all["days" + k] = view.RunsPerDay(p);
        all["benchPareto" + k] = view.ParetoPerBench(p);
        all["durations" + k] = view.Durations(p);
        all["never" + k] = view.NeverPassed(p);
    }
    all["unit"] = view.UnitRuns("sn-b");
    all["run"] = *view.Run(QString::fromStdString(runs[2].Id));
    all["change"] = view.LatestChange();
    return all;
}

// Compared as text, so that a difference shows readably.
std::string Text(const QJsonObject& o)
{
    return QJsonDocument(o).toJson().toStdString();
}

QJsonArray Array(const char* json)
{
    return QJsonDocument::fromJson(json).array();
}

} // namespace

TEST(LineView, KnownRunsGiveTheirFigures)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto runs = StoreKnown(path);
    auto view = TLineView::OpenArchive(path);

    EXPECT_EQ(view->Summary(kAll),
              QJsonDocument::fromJson(R"({"runs":7,"passed":2,"failed":4,"aborted":1,
                  "untested":0,"units":4,"first_passed":1,"first_pass_yield":0.25,
                  "final_passed":1,"final_yield":0.25,"never_passed":2})")
                      .object());
    EXPECT_EQ(view->YieldPerDay(kSecondDay), Array(R"([{"day":"2026-12-09","runs":3,"passed":0,
        "failed":2,"aborted":1,"untested":0,"units":2,"first_passed":0,"first_pass_yield":0}])"));
    // The same figures as --yield, day by day.
    auto db = QSqlDatabase::addDatabase("QSQLITE", "known");
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlError e;
    const auto days = QueryYield(db, {}, e);
    const auto yield = view->YieldPerDay(kAll);
    ASSERT_EQ(yield.size(), qsizetype(days->size()));
    for (size_t i = 0; i < days->size(); ++i) {
        const auto& d = (*days)[i];
        const auto o = yield[qsizetype(i)].toObject();
        EXPECT_EQ(o["day"].toString(), d.Day);
        EXPECT_EQ(QList<int>({o["runs"].toInt(), o["passed"].toInt(), o["failed"].toInt(),
                              o["aborted"].toInt(), o["units"].toInt(), o["first_passed"].toInt()}),
                  QList<int>({d.Runs, d.Passed, d.Failed, d.Aborted, d.Units, d.FirstPassed}));
    }

    EXPECT_EQ(view->RunsPerHour(kFirstDay),
              Array(R"([{"bench":"b1","hour":"2026-12-08T08","runs":2},
                        {"bench":"b2","hour":"2026-12-08T09","runs":2}])"));
    // By hour, then bench.
    EXPECT_EQ(view->RunsPerHour(kAll), Array(R"([{"bench":"b1","hour":"2026-12-08T08","runs":2},
                        {"bench":"b2","hour":"2026-12-08T09","runs":2},
                        {"bench":"b1","hour":"2026-12-09T10","runs":2},
                        {"bench":"b2","hour":"2026-12-09T10","runs":1}])"));
    EXPECT_EQ(view->Pareto(kAll), Array(R"([{"check":"test RTC","runs":2},
        {"check":"test file transfer","runs":1},{"check":"Блок не отвечает","runs":1}])"));
    const auto rtc = view->RunsOfCheck(kAll, "test RTC");
    ASSERT_EQ(rtc.size(), 2);
    EXPECT_EQ(rtc[0]["id"].toString().toStdString(), runs[6].Id);
    EXPECT_EQ(rtc[1].toObject(), (QJsonObject{{"id", QString::fromStdString(runs[2].Id)},
                                              {"started", "2026-12-08T08:40:00+01:00"},
                                              {"bench", "b1"},
                                              {"serial", "SN-B"},
                                              {"verdict", "failed"}}));
    EXPECT_EQ(view->StepMedians(kFirstDay),
              Array(R"([{"bench":"b1","day":"2026-12-08","step":"echo","median_ms":3,"runs":2},
                {"bench":"b1","day":"2026-12-08","step":"upload","median_ms":450,"runs":2},
                {"bench":"b1","day":"2026-12-08","step":"download","median_ms":300,"runs":1},
                {"bench":"b2","day":"2026-12-08","step":"echo","median_ms":1000,"runs":1}])"));
    EXPECT_EQ(view->TransferRates(kFirstDay),
              Array(R"([{"bench":"b1","day":"2026-12-08","upload_mib_s":2.5,
                         "download_mib_s":3,"echo_ms":1},
                        {"bench":"b2","day":"2026-12-08","upload_mib_s":null,
                         "download_mib_s":null,"echo_ms":null}])"));

    // Per bench, and the units' final outcomes (SN-A and sn-a are one unit).
    EXPECT_EQ(view->YieldPerBenchDay(kFirstDay),
              Array(R"([{"bench":"b1","day":"2026-12-08","runs":2,"passed":1,"failed":1,
                  "aborted":0,"untested":0,"units":2,"first_passed":1,"first_pass_yield":0.5},
                 {"bench":"b2","day":"2026-12-08","runs":2,"passed":1,"failed":1,
                  "aborted":0,"untested":0,"units":0,"first_passed":0,"first_pass_yield":null}])"));
    EXPECT_EQ(view->RunsPerDay(kAll), Array(R"([{"bench":"b1","day":"2026-12-08","runs":2},
        {"bench":"b2","day":"2026-12-08","runs":2},{"bench":"b1","day":"2026-12-09","runs":2},
        {"bench":"b2","day":"2026-12-09","runs":1}])"));
    EXPECT_EQ(view->ParetoPerBench(kAll), Array(R"([{"check":"test RTC","bench":"b1","runs":2},
        {"check":"test file transfer","bench":"b1","runs":1},
        {"check":"Блок не отвечает","bench":"b2","runs":1}])"));
    EXPECT_EQ(view->Durations(kFirstDay), Array(R"([
        {"bench":"b1","day":"2026-12-08","step":"echo","median_ms":3,"p90_ms":4,"runs":2},
        {"bench":"b1","day":"2026-12-08","step":"upload","median_ms":450,"p90_ms":500,"runs":2},
        {"bench":"b1","day":"2026-12-08","step":"download","median_ms":300,"p90_ms":300,"runs":1},
        {"bench":"b1","day":"2026-12-08","step":"run","median_ms":603,"p90_ms":702,"runs":2},
        {"bench":"b2","day":"2026-12-08","step":"echo","median_ms":1000,"p90_ms":1000,"runs":1},
        {"bench":"b2","day":"2026-12-08","step":"run","median_ms":1000,"p90_ms":1000,"runs":1}])"));
    // Final yield above: SN-B passed at its last run, SN-A's last run was aborted.
    const auto never = view->NeverPassed(kAll);
    ASSERT_EQ(never.size(), 2);
    EXPECT_EQ(never[0]["serial"], "SN-D");
    EXPECT_EQ(never[1].toObject(), (QJsonObject{{"serial", "SN-C"},
                                                {"first", "2026-12-09T09:00:00.000Z"},
                                                {"last", "2026-12-09T09:00:00.000Z"},
                                                {"last_id", QString::fromStdString(runs[4].Id)},
                                                {"last_verdict", "failed"},
                                                {"runs", 1}}));
    EXPECT_EQ(view->NeverPassed(kFirstDay).size(), 0);
    const auto wholeRuns = view->Durations(kFirstDay, "run");
    ASSERT_EQ(wholeRuns.size(), 2);
    EXPECT_EQ(wholeRuns[1]["bench"], "b2");
    EXPECT_EQ(wholeRuns[1]["step"], "run");
    EXPECT_EQ(view->Summary(kSecondDay)["final_yield"], 0); // SN-C and SN-D, never passed

    // Any letter case finds the unit; newest first, each run with its failing checks.
    const auto unit = view->UnitRuns(" Sn-A");
    ASSERT_EQ(unit.size(), 2);
    EXPECT_EQ(unit[0]["verdict"], "aborted");
    EXPECT_EQ(unit[1]["verdict"], "passed");
    const auto b = view->UnitRuns("sn-b");
    ASSERT_EQ(b.size(), 2);
    EXPECT_EQ(b[1]["failures"].toArray(), QJsonArray{"test RTC"});
    EXPECT_EQ(view->UnitRuns("SN-A' OR '1'='1").size(), 0);
    EXPECT_EQ(view->Run(QString::fromStdString(runs[3].Id)), RunRecordToJson(runs[3]));
    EXPECT_FALSE(view->Run("nonexistent"));

    // A run added while the view is open shows at once.
    const QString before = view->LatestChange();
    StoreKnown(dir.filePath("other.sqlite"));
    EXPECT_EQ(view->LatestChange(), before);
    TRunArchive archive(path);
    auto late = MakeRun("2026-12-09T11:00:00+01:00", "SN-E", V::Passed);
    ASSERT_TRUE(archive.Store(late).Stored);
    EXPECT_NE(view->LatestChange(), before);
    EXPECT_EQ(view->Summary(kSecondDay)["runs"], 4);
}

TEST(LineView, ArchiveMadeBeforeTheFactsGainsThemAndAnswersAlike)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto runs = StoreKnown(path);
    const auto expected = Everything(*TLineView::OpenArchive(path), runs);
    // Back to the tables an older tolvek made.
    Rewrite(path, DropTables({"run_facts", "steps", "checks", "units", "day_stats", "hour_stats",
                              "step_stats", "check_stats", "unit_outcomes", "unit_day_stats",
                              "duration_stats", "measures", "measure_stats", "measure_bins"})
                          << SetSchema(1)
                          << QStringLiteral("DELETE FROM tolvek_meta WHERE key = 'changes'"));
    auto migrated = Everything(*TLineView::OpenArchive(path), runs);
    migrated["change"] = expected["change"]; // counts differently, by design
    EXPECT_EQ(Text(migrated), Text(expected));
}

TEST(LineView, ArchiveMadeBeforeTheTrendsGainsThemAndAnswersAlike)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto runs = StoreKnown(path);
    const auto expected = Everything(*TLineView::OpenArchive(path), runs);
    Rewrite(path, DropTables({"unit_outcomes", "unit_day_stats", "duration_stats"})
                          << QStringLiteral("DROP INDEX tolvek_checks_utc") << SetSchema(2));
    auto migrated = Everything(*TLineView::OpenArchive(path), runs);
    migrated["change"] = expected["change"];
    EXPECT_EQ(Text(migrated), Text(expected));
}

// The nearest-rank 90th percentile: of 1..10 ms the 9th value, of 1..11 the 10th.
TEST(LineView, DurationPercentiles)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    {
        TRunArchive archive(path);
        for (int n : {10, 11})
            for (int ms = 1; ms <= n; ++ms) {
                auto r = MakeRun("2026-12-0" + std::to_string(n - 9) + "T08:10:00+01:00", "",
                                 V::Passed);
                r.Steps = {{"echo", ms, true}};
                ASSERT_TRUE(archive.Store(r).Stored);
            }
    }
    const auto durations = TLineView::OpenArchive(path)->Durations(kAll);
    ASSERT_EQ(durations.size(), 4); // echo and the whole run, two days
    for (const auto& [i, median, p90] : {std::tuple{0, 5.5, 9.0}, {2, 6.0, 10.0}}) {
        EXPECT_EQ(durations[i]["median_ms"], median) << i;
        EXPECT_EQ(durations[i]["p90_ms"], p90) << i;
        EXPECT_EQ(durations[i + 1]["p90_ms"], p90) << i; // the whole run: its one step
    }
}

// Where a run's failing checks come from: what the run judged, else its kept lines, and a
// failed run stands under some cause even when neither names one.
TEST(LineView, EveryFailedRunHasAFailingCheck)
{
    const std::string longName = "test " + std::string(1900, 'n');
    const std::string cutLine = "test " + std::string(1019, 'n') + "…[990 bytes more]";
    const struct
    {
        std::optional<std::vector<std::string>> judged;
        std::vector<std::string> report;
        V verdict;
        std::vector<QString> checks;
    } cases[] = {
            // The run judged a 2 000-character line whose marker the kept line lost.
            {std::vector<std::string>{longName.substr(0, 160) + "…[1745 bytes more]"},
             {cutLine},
             V::Failed,
             {QString::fromStdString(longName.substr(0, 160) + "…[1745 bytes more]")}},
            {std::vector<std::string>{}, {"test RTC <FAILED> x"}, V::Passed, {}},
            // Older records: the kept lines judged again; a cut one names no check.
            {std::nullopt,
             {"test RTC <FAILED> late", "test RTC <FAILED> again"},
             V::Failed,
             {"test RTC"}},
            {std::nullopt, {cutLine}, V::Failed, {kUnnamedFailure}},
            {std::nullopt, {cutLine}, V::Aborted, {}},
    };
    for (const auto& c : cases) {
        auto r = MakeRun("2026-12-08T08:10:00+01:00", "SN", c.verdict);
        r.Report = c.report;
        r.FailedTests = c.judged;
        EXPECT_EQ(FailingChecks(r), c.checks) << c.report[0].substr(0, 30);
        // The record keeps what the run judged through its JSON form, absent stays absent.
        EXPECT_EQ(RunRecordFromJson(RunRecordToJson(r))->FailedTests, c.judged);
    }
}

TEST(LineView, LineDatabaseAnswersAsTheArchiveToARoleThatMaySelectOnly)
{
    PgServer server;
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto runs = StoreKnown(path);
    QString error;
    const auto target = ParseLineUri(QString::fromStdString(server.Uri()), error);
    ASSERT_TRUE(target) << error.toStdString();
    {
        TRunArchive archive(path);
        TLineDatabase line(*target);
        const auto sent = ForwardBacklog(archive, line);
        ASSERT_EQ(sent.Sent, int(runs.size())) << sent.Message.toStdString();
        QSqlQuery q(line.Database());
        ASSERT_TRUE(q.exec("CREATE ROLE viewer LOGIN PASSWORD 'look'"));
        ASSERT_TRUE(q.exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO viewer"));
    }
    const QString viewer =
            QStringLiteral("postgresql://viewer:look@127.0.0.1:%1/postgres").arg(server.Port());
    auto expected = Everything(*TLineView::OpenArchive(path), runs);
    auto line = Everything(*TLineView::OpenLine(viewer), runs);
    EXPECT_EQ(line["change"].toString().isEmpty(), false);
    line["change"] = expected["change"]; // a count of the transactions that stored runs
    EXPECT_EQ(Text(line), Text(expected));
    EXPECT_EQ(line["unit"].toArray().size(), 2);
}

// An archive whose units were counted by an earlier version (serial numbers in their
// letter case) has them counted again when this version first opens it, every day once
// (one more change).
TEST(LineView, UnitsOfAnEarlierVersionAreCountedAgain)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto runs = StoreKnown(path);
    const auto expected = Everything(*TLineView::OpenArchive(path), runs);
    Rewrite(path, {SetSchema(2),
                   QStringLiteral("INSERT INTO tolvek_units SELECT 'sn-a', first_utc, first_id,"
                                  " first_day, first_station, first_passed FROM tolvek_units"
                                  " WHERE serial = 'SN-A'"),
                   QStringLiteral("UPDATE tolvek_day_stats SET units = units + 1")});
    auto migrated = Everything(*TLineView::OpenArchive(path), runs);
    EXPECT_EQ(migrated["change"].toString().toInt(), expected["change"].toString().toInt() + 1);
    migrated["change"] = expected["change"];
    EXPECT_EQ(Text(migrated), Text(expected));
}
