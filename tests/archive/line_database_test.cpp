// Store and forward to a real PostgreSQL server started here: down, killed and wrong
// logins never lose a run nor put one there twice, and never show the password.
#include "archive/archive_command.h"
#include "archive/line_database.h"
#include "archive/run_store.h"
#include "archive_support.h"
#include "pg_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <mutex>

using namespace tolvek;
using archivetest::MakeRun;
using testsupport::PgServer;

namespace {

TLineTarget Target(const std::string& uri)
{
    QString error;
    auto t = ParseLineUri(QString::fromStdString(uri), error);
    EXPECT_TRUE(t) << error.toStdString();
    return t.value_or(TLineTarget{});
}

// Rows on the server, and distinct run ids among them.
std::pair<int, int> ServerRuns(const TLineTarget& target)
{
    TLineDatabase line(target);
    if (!line.Open().isEmpty())
        return {-1, -1};
    QSqlQuery q(line.Database());
    if (!q.exec("SELECT count(*), count(DISTINCT id) FROM tolvek_runs") || !q.next())
        return {-1, -1};
    return {q.value(0).toInt(), q.value(1).toInt()};
}

void Fill(TRunArchive& archive, int runs)
{
    for (int i = 0; i < runs; ++i) {
        auto r =
                MakeRun("2026-12-08T10:00:00+03:00", "SN" + std::to_string(i), TRunVerdict::Passed);
        if (i == 0)
            r.Judgements = {
                    {"download_mib_s", 8.25, 8, std::nullopt, 9, 40, TJudgementResult::Marginal}};
        ASSERT_TRUE(archive.Store(r).Stored);
    }
}

TForwardOutcome Forward(const QString& archivePath, const TLineTarget& target)
{
    TRunArchive archive(archivePath);
    TLineDatabase line(target);
    return ForwardBacklog(archive, line);
}

} // namespace

TEST(LineUri, ParsesTheUriAndNeverRepeatsThePassword)
{
    QString error;
    const auto t =
            ParseLineUri("postgresql://eng:p%40ss@db.line:6543/results?sslmode=require", error);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Password, "p@ss");
    EXPECT_EQ(t->Describe(), "eng@db.line:6543/results");
    EXPECT_EQ(t->Options, "sslmode=require");
    for (const char* bad : {"mysql://eng:TopSecret1@h/db", "postgresql://eng:TopSecret1@h:5432/",
                            "postgresql://eng:TopSecret1@h/db?options=x%20y",
                            "postgresql://eng:TopSecret1@h/db?TopSecret1=x%3By"}) {
        error.clear();
        EXPECT_FALSE(ParseLineUri(bad, error)) << bad;
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(error.contains("TopSecret1")) << error.toStdString();
    }
}

// Every form libpq takes a password in, through every output that may quote the setting:
// the parse, a forward against a server that is down, and --forward --status after it.
TEST(LineUri, PasswordIsBlottedInEveryFormAndEveryOutput)
{
    const char* const forms[] = {
            "postgresql://eng:Pa%2Fr3t@127.0.0.1:1/results",
            "postgresql://eng:Pa/r3t@127.0.0.1:1/results",
            "postgresql://eng:Pa@r3t@127.0.0.1:1/results",
            "postgres://eng@127.0.0.1:1?password=Pa%2Fr3t",
            "postgresql://eng@127.0.0.1:1/results?sslmode=disable&password=Pa%2Fr3t",
            "postgresql://eng@127.0.0.1:1/results?PASSWORD=Par3t",
            "host=127.0.0.1 port=1 password='Pa r3t' dbname=results",
            "host=127.0.0.1 password=Par3t dbname=results",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        EXPECT_FALSE(BlotPasswords(QString::fromLatin1("at %1 failed").arg(form)).contains("r3t"));
        QTemporaryDir dir;
        const QString path = dir.filePath("runs.sqlite");
        {
            TRunArchive archive(path);
            Fill(archive, 1);
        }
        qputenv("TOLVEK_LINE_DATABASE", form);
        QString said;
        QTextStream o(&said), e(&said);
        TArchiveCommand forward;
        forward.Kind = TArchiveCommand::TKind::Forward;
        forward.ArchivePath = path;
        EXPECT_EQ(RunArchiveCommand(forward, o, e), 1);
        forward.Status = true;
        EXPECT_EQ(RunArchiveCommand(forward, o, e), 0);
        QString error;
        if (const auto t = ParseLineUri(form, error))
            said += t->Scrub(form) + t->Describe();
        o.flush();
        e.flush();
        EXPECT_FALSE((said + error).contains("r3t")) << (said + error).toStdString();
    }
    qunsetenv("TOLVEK_LINE_DATABASE");
}

TEST(LineUri, SettingsFileUnlessTheEnvironmentSaysOtherwise)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("tolvek.ini");
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[TForm1]\nName_Text=x\n[Line]\nDatabase=postgresql://eng:p%3Bw@db:5432/"
            "results?options=a,b\n");
    f.close();
    EXPECT_EQ(ConfiguredLineUri(ini), "postgresql://eng:p%3Bw@db:5432/results?options=a,b");
    EXPECT_EQ(ConfiguredLineUri(dir.filePath("none.ini")), "");
    qputenv("TOLVEK_LINE_DATABASE", "postgresql://other@h/db");
    EXPECT_EQ(ConfiguredLineUri(ini), "postgresql://other@h/db");
    qunsetenv("TOLVEK_LINE_DATABASE");
}

TEST(LineDatabase, BacklogOfADownServerArrivesOnceWhenItIsUp)
{
    PgServer server;
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto target = Target(server.Uri());
    {
        TRunArchive archive(path);
        Fill(archive, 3);
    }
    auto down = Forward(path, target);
    EXPECT_EQ(down.Sent, 0);
    EXPECT_EQ(down.Left, 3);
    EXPECT_TRUE(down.Message.contains("127.0.0.1")) << down.Message.toStdString();

    ASSERT_TRUE(server.Start());
    qputenv("TOLVEK_LINE_DATABASE", QByteArray::fromStdString(server.Uri()));
    QString out, err;
    QTextStream o(&out), e(&err);
    TArchiveCommand forward;
    forward.Kind = TArchiveCommand::TKind::Forward;
    forward.ArchivePath = path;
    EXPECT_EQ(RunArchiveCommand(forward, o, e), 0) << err.toStdString();
    o.flush();
    EXPECT_EQ(out, "forwarded 3 runs to tolvek@127.0.0.1:" + QString::number(server.Port())
                           + "/postgres; 0 left\n");
    EXPECT_EQ(ServerRuns(target), std::make_pair(3, 3));

    // Sent again (the mark lost after the server took them): the run id turns them away.
    {
        TRunArchive archive(path);
        ASSERT_TRUE(archive.Open().isEmpty());
        QSqlQuery q(archive.Database());
        ASSERT_TRUE(q.exec("INSERT INTO tolvek_outbox (id) SELECT id FROM tolvek_runs"));
    }
    EXPECT_EQ(Forward(path, target).Left, 0);
    EXPECT_EQ(ServerRuns(target), std::make_pair(3, 3));

    // The line database answers the same queries as the bench's archive.
    TArchiveCommand history;
    history.ArchivePath = path;
    QString local, line;
    QTextStream l(&local), s(&line);
    EXPECT_EQ(RunArchiveCommand(history, l, e), 0);
    history.Line = true;
    EXPECT_EQ(RunArchiveCommand(history, s, e), 0) << err.toStdString();
    l.flush();
    s.flush();
    EXPECT_EQ(line, local);
    EXPECT_EQ(line.count('\n'), 3);

    // Whole records, the limits they were judged by included, come back as they were kept.
    history.Kind = TArchiveCommand::TKind::Export;
    history.Format = QStringLiteral("json");
    QString localJson, lineJson;
    QTextStream lj(&localJson), sj(&lineJson);
    history.Line = false;
    EXPECT_EQ(RunArchiveCommand(history, lj, e), 0);
    history.Line = true;
    EXPECT_EQ(RunArchiveCommand(history, sj, e), 0) << err.toStdString();
    lj.flush();
    sj.flush();
    EXPECT_EQ(lineJson, localJson);
    EXPECT_TRUE(lineJson.contains(R"("limits":[{"high":null,"low":8,"marginal_high":40,)"
                                  R"("marginal_low":9,"measurement":"download_mib_s",)"
                                  R"("result":"marginal","value":8.25}])"))
            << lineJson.toStdString();
    qunsetenv("TOLVEK_LINE_DATABASE");
}

TEST(LineDatabase, ServerKilledWhileForwardingLosesAndDoublesNothing)
{
    PgServer server;
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto target = Target(server.Uri());
    constexpr int kRuns = 1000;
    {
        TRunArchive archive(path);
        Fill(archive, kRuns);
    }
    auto first = std::async(std::launch::async, [&] { return Forward(path, target); });
    // Killed once the first batch is there.
    for (int i = 0; i < 400 && ServerRuns(target).first <= 0; ++i)
        usleep(5000);
    server.Stop();
    const auto cut = first.get();
    EXPECT_LT(cut.Sent, kRuns);
    EXPECT_FALSE(cut.Message.isEmpty());

    ASSERT_TRUE(server.Start());
    const auto rest = Forward(path, target);
    EXPECT_TRUE(rest.Message.isEmpty()) << rest.Message.toStdString();
    EXPECT_EQ(rest.Left, 0);
    EXPECT_EQ(ServerRuns(target), std::make_pair(kRuns, kRuns));
}

TEST(LineDatabase, WrongPasswordIsReportedWithoutThePasswordAndKeepsTheRun)
{
    PgServer server;
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    {
        TRunArchive archive(path);
        Fill(archive, 1);
    }
    const auto outcome = Forward(path, Target(server.Uri("Wr0ng-Pass")));
    EXPECT_TRUE(outcome.Message.contains("password authentication failed"))
            << outcome.Message.toStdString();
    EXPECT_FALSE(outcome.Message.contains("Wr0ng-Pass"));
    EXPECT_EQ(outcome.Left, 1);
}

TEST(LineForwarder, ForwardsInTheBackgroundAndNeverHoldsTheCallerOnASilentServer)
{
    PgServer server;
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    {
        TRunArchive archive(path);
        Fill(archive, 5);
    }
    {
        TLineForwarder forwarder(path, Target(server.Uri()));
        forwarder.Kick();
        ASSERT_TRUE(forwarder.WaitIdle(10000));
        EXPECT_EQ(forwarder.Last().Sent, 5);
    }

    testsupport::SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    QElapsedTimer t;
    t.start();
    {
        TLineForwarder forwarder(path, Target(silent.Uri()));
        forwarder.Kick();
        EXPECT_FALSE(forwarder.WaitIdle(50));
    }
    EXPECT_LT(t.elapsed(), 300);
    // The refused connection lets the thread left behind end before the program does.
    silent.Close();
    usleep(300000);
}

TEST(LineDatabase, TablesSetUpByTheDbaServeRolesWithOnlyTheirGrants)
{
    PgServer server;
    ASSERT_TRUE(server.Start());
    QProcess psql;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("PGPASSWORD", PgServer::kPassword);
    psql.setProcessEnvironment(env);
    psql.start("psql", {"-h", "127.0.0.1", "-p", QString::number(server.Port()), "-U", "tolvek",
                        "-d", "postgres", "-q", "-v", "ON_ERROR_STOP=1"});
    psql.write(LineSchemaScript().toUtf8()
               + "CREATE ROLE bench LOGIN PASSWORD 'pw' IN ROLE tolvek_bench;\n"
                 "CREATE ROLE viewer LOGIN PASSWORD 'pw' IN ROLE tolvek_viewer;\n"
                 "CREATE ROLE nobody LOGIN PASSWORD 'pw';\n");
    psql.closeWriteChannel();
    ASSERT_TRUE(psql.waitForFinished(30000));
    ASSERT_EQ(psql.exitCode(), 0) << psql.readAllStandardError().toStdString();

    struct Case
    {
        const char* role;
        bool forwards, reads;
    };
    for (const Case& c :
         {Case{"bench", true, true}, Case{"viewer", false, true}, Case{"nobody", false, false}}) {
        SCOPED_TRACE(c.role);
        QTemporaryDir dir;
        const QString path = dir.filePath("runs.sqlite");
        {
            TRunArchive archive(path);
            Fill(archive, 2);
        }
        const auto target = Target("postgresql://" + std::string(c.role) + ":pw@127.0.0.1:"
                                   + std::to_string(server.Port()) + "/postgres");
        const auto outcome = Forward(path, target);
        EXPECT_EQ(outcome.Message.isEmpty(), c.forwards) << outcome.Message.toStdString();
        EXPECT_EQ(outcome.Refused, !c.forwards);
        EXPECT_EQ(outcome.Left, c.forwards ? 0 : 2);
        TLineDatabase line(target);
        EXPECT_EQ(line.Open().isEmpty(), c.reads);
        QSqlQuery q(line.Database());
        EXPECT_EQ(q.exec("SELECT count(*) FROM tolvek_runs"), c.reads);
    }

    // A bench cannot set the schema version (and lock every bench out); it still moves the
    // change counter the view watches.
    const auto bench = Target("postgresql://bench:pw@127.0.0.1:" + std::to_string(server.Port())
                              + "/postgres");
    const auto meta = [&](const char* key) {
        TLineDatabase line(bench);
        QSqlQuery q(line.Open().isEmpty() ? line.Database() : QSqlDatabase());
        q.exec(QStringLiteral("SELECT value FROM tolvek_meta WHERE key = '%1'").arg(key));
        return q.next() ? q.value(0).toString() : QString();
    };
    const QString changes = meta("changes");
    {
        TLineDatabase line(bench);
        ASSERT_TRUE(line.Open().isEmpty());
        QSqlQuery q(line.Database());
        q.exec("UPDATE tolvek_meta SET value = '9' WHERE key = 'schema'");
    }
    EXPECT_EQ(meta("schema"), QString::number(kRunStoreSchema));
    QTemporaryDir dir;
    {
        TRunArchive archive(dir.filePath("runs.sqlite"));
        Fill(archive, 1);
    }
    EXPECT_EQ(Forward(dir.filePath("runs.sqlite"), bench).Message, "");
    EXPECT_EQ(meta("changes").toInt(), changes.toInt() + 1);
}

// Runs kept aside while another program holds the archive: the intake stops at the first
// refusal instead of waiting per file, nothing is deleted, both outputs count them, and a
// following forwarder takes them in once the archive is free, with no new run to wake it.
TEST(LineDatabase, PendingRunsWaitWholeUntilTheArchiveIsFreeAndAreCounted)
{
    PgServer server;
    ASSERT_TRUE(server.Start());
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto target = Target(server.Uri());
    constexpr int kWaitMs = 500;
    {
        TRunArchive archive(path, kWaitMs);
        Fill(archive, 1);
    }
    ASSERT_EQ(Forward(path, target).Sent, 1);

    auto locker = QSqlDatabase::addDatabase("QSQLITE", "locker");
    locker.setDatabaseName(path);
    ASSERT_TRUE(locker.open());
    QSqlQuery hold(locker);
    ASSERT_TRUE(hold.exec("BEGIN IMMEDIATE"));
    TRunArchive archive(path, kWaitMs);
    for (int i = 0; i < 4; ++i) {
        auto r = MakeRun("2026-12-08T11:00:00+03:00", "P" + std::to_string(i), TRunVerdict::Passed);
        ASSERT_TRUE(archive.Store(r).Kept);
    }
    QElapsedTimer t;
    t.start();
    TForwardOutcome held;
    {
        TRunArchive forwarding(path, kWaitMs);
        TLineDatabase line(target);
        held = ForwardBacklog(forwarding, line);
    }
    EXPECT_LT(t.elapsed(), 3 * kWaitMs); // one wait, not one per file
    EXPECT_EQ(held.Pending, 4);
    EXPECT_TRUE(held.Message.contains(archive.PendingFolder())) << held.Message.toStdString();
    EXPECT_EQ(archive.PendingCount(), 4);
    QString out;
    QTextStream o(&out);
    TArchiveCommand status;
    status.Kind = TArchiveCommand::TKind::Forward;
    status.Status = true;
    status.ArchivePath = path;
    EXPECT_EQ(RunArchiveCommand(status, o, o), 0);
    o.flush();
    EXPECT_TRUE(out.startsWith("unsent runs: 0, and 4 kept in ")) << out.toStdString();
    hold.exec("ROLLBACK");
    hold = QSqlQuery();
    locker.close();
    locker = QSqlDatabase();
    QSqlDatabase::removeDatabase("locker");

    std::atomic<bool> stop{false};
    auto follow = std::async(std::launch::async, [&] {
        FollowForward(
                path, target, [&] { return stop.load(); }, [](const QString&) {});
    });
    for (int i = 0; i < 200 && ServerRuns(target).first != 5; ++i)
        usleep(100000);
    stop = true;
    follow.get();
    EXPECT_EQ(ServerRuns(target), std::make_pair(5, 5));
    EXPECT_EQ(archive.PendingCount(), 0);
}

// After a failed pass the follower pauses (here for a minute); a run added meanwhile ends
// the pause, so a server that is back sees the backlog moving at once.
TEST(LineDatabase, FollowerPausingAfterAFailureIsWokenByANewRun)
{
    PgServer server; // down at first
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    const auto target = Target(server.Uri());
    TRunArchive archive(path);
    Fill(archive, 1);
    std::atomic<bool> stop{false};
    std::mutex lock;
    QStringList said;
    auto follow = std::async(std::launch::async, [&] {
        FollowForward(
                path, target, [&] { return stop.load(); },
                [&](const QString& news) {
                    std::lock_guard<std::mutex> g(lock);
                    said << news;
                },
                {60000, 60000});
    });
    const auto saidSomething = [&] {
        std::lock_guard<std::mutex> g(lock);
        return !said.isEmpty();
    };
    for (int i = 0; i < 300 && !saidSomething(); ++i)
        usleep(100000);
    ASSERT_TRUE(saidSomething());
    ASSERT_TRUE(server.Start());
    Fill(archive, 1);
    for (int i = 0; i < 300 && ServerRuns(target).first != 2; ++i)
        usleep(100000);
    stop = true;
    follow.get();
    EXPECT_EQ(ServerRuns(target), std::make_pair(2, 2)) << said.join('\n').toStdString();
}
