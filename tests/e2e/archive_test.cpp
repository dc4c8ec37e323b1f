// Every window run is archived, with the verdict the window showed, and forwarded to the
// line database; an archive that cannot be written costs one message and nothing else.
#include "unit_harness.h"

#include "archive/pg_server.h"
#include "archive/run_store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>

using namespace e2e;
using namespace tolvek;

TEST(WindowArchive, WindowRunsAreArchivedAndReachTheLineDatabase)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    testsupport::PgServer server;
    ASSERT_TRUE(server.Start());
    qputenv("TOLVEK_LINE_DATABASE", QByteArray::fromStdString(server.Uri()));
    std::vector<QStringList> journals;
    {
        TStation st;
        for (const char* scenario : {"pass", "fail-test"}) {
            TStandIn unit(QString::fromLatin1(scenario));
            ASSERT_TRUE(unit.ok());
            st.run();
            journals.push_back(st.journal());
            EXPECT_TRUE(st.messages.isEmpty()) << st.messages.join('|').toStdString();
        }
        // The window's forwarder sends them in the background.
        TRunArchive archive;
        ASSERT_TRUE(archive.OpenExisting().isEmpty());
        for (int i = 0; i < 100 && archive.UnsentCount() != 0; ++i)
            QThread::msleep(50);
        EXPECT_EQ(archive.UnsentCount(), 0);
    }
    qunsetenv("TOLVEK_LINE_DATABASE");

    TRunArchive archive;
    ASSERT_TRUE(archive.OpenExisting().isEmpty());
    auto db = archive.Database();
    QSqlError e;
    const auto runs = QueryRuns(db, {}, e, /*oldestFirst=*/true);
    ASSERT_TRUE(runs && runs->size() == 2) << e.text().toStdString();
    // Both started in the same (frozen) second: told apart by their verdicts.
    EXPECT_NE((*runs)[0].Verdict, (*runs)[1].Verdict);
    for (const auto& r : *runs) {
        const size_t i = r.Verdict == TRunVerdict::Passed ? 0 : 1;
        EXPECT_EQ(r.Verdict, i == 0 ? TRunVerdict::Passed : TRunVerdict::Failed);
        EXPECT_EQ(r.Serial, "0123456789ABCDEF");
        EXPECT_EQ(r.Options.Address, kUnitAddress);
        QStringList journal;
        for (const auto& line : r.Journal)
            journal << QString::fromStdString(line);
        EXPECT_EQ(journal.join('|'), journals[i].join('|'));
    }
    QString error;
    TLineDatabase line(*ParseLineUri(QString::fromStdString(server.Uri()), error));
    ASSERT_TRUE(line.Open().isEmpty());
    QSqlQuery q(line.Database());
    ASSERT_TRUE(q.exec("SELECT count(*) FROM tolvek_runs") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
}

TEST(WindowArchive, UnwritableArchiveGivesOneMessageAndTheVerdictStands)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QFile blocker(data.filePath("tolvek")); // a file where the archive's folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TStandIn unit(QStringLiteral("pass"));
    ASSERT_TRUE(unit.ok());
    TStation st;
    st.run();
    EXPECT_EQ(st.form().runResultState(), 1);
    EXPECT_TRUE(st.form().Button1->isEnabled());
    ASSERT_EQ(st.messages.size(), 1);
    EXPECT_TRUE(st.messages[0].contains("Результат теста остаётся в силе"))
            << st.messages[0].toStdString();
}

namespace {

struct TTolvek
{
    int exitCode = -1;
    QString out, err;
    double seconds = 0;
};

TTolvek Tolvek(const QStringList& args)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(TOLVEK_BINARY_DIR "/app/tolvek"), args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError()), t.nsecsElapsed() / 1e9};
}

} // namespace

TEST(CommandLineArchive, RunsAreArchivedForwardedAndQueried)
{
    QTemporaryDir dir;
    const QString archive = dir.filePath("runs.sqlite");
    testsupport::PgServer server;
    ASSERT_TRUE(server.Start());
    qputenv("TOLVEK_LINE_DATABASE", QByteArray::fromStdString(server.Uri()));
    const QStringList run{"--run",         kUnitAddress, "--no-set-clock",
                          "--no-ethernet", "--archive",  archive};
    for (const char* scenario : {"pass", "fail-test"}) {
        TStandIn unit(QString::fromLatin1(scenario));
        ASSERT_TRUE(unit.ok());
        const auto r = Tolvek(run);
        EXPECT_EQ(r.exitCode, QLatin1String(scenario) == QLatin1String("pass") ? 0 : 1)
                << r.err.toStdString();
    }
    const auto local = Tolvek({"--history", "0123456789ABCDEF", "--archive", archive});
    EXPECT_EQ(local.exitCode, 0) << local.err.toStdString();
    const QStringList lines = local.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(local.out.contains(" passed ") && local.out.contains(" failed "))
            << local.out.toStdString();
    // What the runs' own short wait did not forward goes now: the line database answers alike.
    EXPECT_TRUE(Tolvek({"--forward", "--archive", archive}).out.contains("; 0 left"));
    const auto line = Tolvek({"--history", "0123456789ABCDEF", "--line"});
    EXPECT_EQ(line.out, local.out) << line.err.toStdString();
    const auto show = Tolvek({"--show", lines[0].section(' ', -1), "--archive", archive});
    EXPECT_TRUE(show.out.contains("report:\n  ")) << show.out.toStdString();
    EXPECT_EQ(Tolvek({"--yield", "--history"}).exitCode, 64);

    // A line server that takes the connection and never answers costs the run at most
    // its bounded wait, not the connection time-out of seconds.
    testsupport::SilentServer silent;
    qputenv("TOLVEK_LINE_DATABASE", QByteArray::fromStdString(silent.Uri()));
    TStandIn unit(QStringLiteral("pass"));
    ASSERT_TRUE(unit.ok());
    const auto hung = Tolvek(run);
    EXPECT_EQ(hung.exitCode, 0) << hung.err.toStdString();
    EXPECT_LT(hung.seconds, 2.5);
    silent.Close();
    qunsetenv("TOLVEK_LINE_DATABASE");
    EXPECT_EQ(Tolvek({"--history", "--archive", archive}).out.count('\n'), 3);
}

TEST(CommandLineArchive, LineRefusalsAreSaidOncePerRunAndThePasswordInNoForm)
{
    testsupport::PgServer server;
    ASSERT_TRUE(server.Start());
    TStandIn unit(QStringLiteral("pass"));
    ASSERT_TRUE(unit.ok());
    const QString wrong =
            QStringLiteral("postgresql://tolvek:Plain%40Secret@127.0.0.1:%1").arg(server.Port());
    const QString right = QString::fromStdString(server.Uri());
    struct Case
    {
        const char* name;
        QString uri;
        const char* says; // in every run's standard error once; null: nothing to say
    };
    const Case cases[] = {
            {"wrong password", wrong + "/postgres", "password authentication failed"},
            {"no such database", QString(right).replace("/postgres", "/nodb"), "does not exist"},
            {"no database named", wrong, "names no database"},
            {"server down", "postgresql://tolvek:Plain%40Secret@127.0.0.1:1/postgres", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString archive = dir.filePath("runs.sqlite");
        qputenv("TOLVEK_LINE_DATABASE", c.uri.toUtf8());
        const QStringList run{"--run",   kUnitAddress, "--no-set-clock", "--no-ethernet",
                              "--quiet", "--archive",  archive};
        // A refusal that takes longer than the run's short wait is said by the next run,
        // from the archive's note of the last forward.
        const auto first = Tolvek(run);
        const auto forward = Tolvek({"--forward", "--archive", archive});
        const auto second = Tolvek(run);
        const auto status = Tolvek({"--forward", "--status", "--archive", archive});
        EXPECT_EQ(second.exitCode, 0);
        if (c.says) {
            EXPECT_LE(first.err.count(c.says), 1) << first.err.toStdString();
            EXPECT_EQ(second.err.count(c.says), 1) << second.err.toStdString();
            EXPECT_EQ(second.err.count('\n'), 1) << second.err.toStdString();
        } else {
            EXPECT_EQ(first.err + second.err, "");
        }
        EXPECT_TRUE(status.out.startsWith("unsent runs: 2\n")) << status.out.toStdString();
        for (const auto& said : {first, forward, second, status})
            for (const char* form :
                 {"Plain@Secret", "Plain%40Secret", "line-S3cret;pw", "line-S3cret%3Bpw"})
                EXPECT_FALSE((said.out + said.err).contains(form, Qt::CaseInsensitive))
                        << (said.out + said.err).toStdString();
    }
    qunsetenv("TOLVEK_LINE_DATABASE");
}

TEST(CommandLineArchive, FollowingForwarderSendsEachRunOnceWhenTheServerComesUp)
{
    testsupport::PgServer server; // down at first
    QTemporaryDir dir;
    const QString path = dir.filePath("runs.sqlite");
    TRunArchive archive(path);
    const auto store = [&](int runs) {
        for (int i = 0; i < runs; ++i) {
            TRunRecord r;
            r.Started = r.Finished = "2026-12-08T10:00:00+03:00";
            ASSERT_TRUE(archive.Store(r).Stored);
        }
    };
    const auto onServer = [&](int expected) {
        QString error;
        TLineDatabase line(*ParseLineUri(QString::fromStdString(server.Uri()), error));
        QElapsedTimer t;
        t.start();
        int rows = -1, distinct = -1;
        while (t.elapsed() < 10000 && rows != expected) {
            QThread::msleep(200);
            QSqlQuery q(line.Open().isEmpty() ? line.Database() : QSqlDatabase());
            if (q.exec("SELECT count(*), count(DISTINCT id) FROM tolvek_runs") && q.next())
                rows = q.value(0).toInt(), distinct = q.value(1).toInt();
        }
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(distinct, expected);
    };
    store(2);
    QProcess follow;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TOLVEK_LINE_DATABASE", QString::fromStdString(server.Uri()));
    follow.setProcessEnvironment(env);
    follow.start(QStringLiteral(TOLVEK_BINARY_DIR "/app/tolvek"),
                 {"--forward", "--follow", "--archive", path});
    ASSERT_TRUE(follow.waitForStarted());
    QThread::msleep(1500);
    store(2);
    ASSERT_TRUE(server.Start());
    onServer(4);
    store(1);
    onServer(5);
    follow.terminate();
    ASSERT_TRUE(follow.waitForFinished(5000));
    EXPECT_EQ(follow.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(follow.exitCode(), 0);
    const QString said = QString::fromUtf8(follow.readAllStandardError());
    EXPECT_EQ(said.count("Connection refused"), 1) << said.toStdString();
    EXPECT_EQ(archive.UnsentCount(), 0);
}

// Behind a slow link the refusal comes long after the run's short wait: it is recorded
// all the same (--forward --status shows it) and said by the next run.
TEST(CommandLineArchive, RefusalBehindASlowLinkIsRecordedAndSaidByTheNextRun)
{
    testsupport::PgServer server;
    ASSERT_TRUE(server.Start());
    testsupport::DelayProxy slow(server.Port(), 150);
    TStandIn unit(QStringLiteral("pass"));
    ASSERT_TRUE(unit.ok());
    QTemporaryDir dir;
    const QString archive = dir.filePath("runs.sqlite");
    qputenv("TOLVEK_LINE_DATABASE",
            QStringLiteral("postgresql://tolvek:Wr0ng@127.0.0.1:%1/postgres")
                    .arg(slow.Port())
                    .toUtf8());
    const QStringList run{"--run",   kUnitAddress, "--no-set-clock", "--no-ethernet",
                          "--quiet", "--archive",  archive};
    const char* says = "password authentication failed";
    EXPECT_EQ(Tolvek(run).exitCode, 0);
    QString status;
    QElapsedTimer t;
    t.start();
    while (!status.contains(says) && t.elapsed() < 30000) {
        QThread::msleep(300);
        status = Tolvek({"--forward", "--status", "--archive", archive}).out;
    }
    EXPECT_TRUE(status.contains(says)) << status.toStdString();
    const auto second = Tolvek(run);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.err.count(says), 1) << second.err.toStdString();
    qunsetenv("TOLVEK_LINE_DATABASE");
}
