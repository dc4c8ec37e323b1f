#include "archive/line_database.h"

#include "archive/run_store.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tolvek {
namespace {

// Runs per server transaction: few round trips, and little sent twice after a failure.
constexpr int kBatch = 200;

QString NewConnectionName(const char* kind)
{
    static QAtomicInteger<int> serial;
    return QStringLiteral("tolvek-%1-%2").arg(QLatin1String(kind)).arg(++serial);
}

} // namespace

QString TLineTarget::Describe() const
{
    return QStringLiteral("%1@%2:%3/%4")
            .arg(User, Host.isEmpty() ? QStringLiteral("localhost") : Host)
            .arg(Port)
            .arg(Database);
}

QString TLineTarget::Scrub(QString text) const
{
    if (!Password.isEmpty())
        text.replace(Password, QStringLiteral("********"));
    return text;
}

std::optional<TLineTarget> ParseLineUri(const QString& uri, QString& error)
{
    const QUrl url(uri.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid()
        || (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres"))) {
        error = QStringLiteral(
                "the line database must be a URI postgresql://user:password@host:port/dbname");
        return std::nullopt;
    }
    TLineTarget t;
    t.Host = url.host();
    t.Port = url.port(5432);
    t.User = url.userName(QUrl::FullyDecoded);
    t.Password = url.password(QUrl::FullyDecoded);
    t.Database = url.path(QUrl::FullyDecoded).mid(1);
    if (t.Database.isEmpty() || t.Database.contains(QLatin1Char('/'))) {
        error = QStringLiteral("the line database URI %1 names no database").arg(t.Scrub(uri));
        return std::nullopt;
    }
    // libpq keywords (sslmode, connect_timeout...) pass through; nothing that could
    // smuggle a second keyword into the connection string.
    static const QRegularExpression key(QStringLiteral("^[a-z_]+$")),
            value(QStringLiteral("^[^\\s;'\\\\]+$"));
    QStringList options;
    for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!key.match(k).hasMatch() || !value.match(v).hasMatch()) {
            error = QStringLiteral("the line database URI has an unusable parameter \"%1\"")
                            .arg(t.Scrub(k));
            return std::nullopt;
        }
        if (k == QLatin1String("host"))
            t.Host = v;
        else
            options << k + QLatin1Char('=') + v;
    }
    t.Options = options.join(QLatin1Char(';'));
    return t;
}

QString StationSettingsFile()
{
    // The folder and name the operator settings store uses.
    const QString dir =
            QFileInfo(QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("x"))
                              .fileName())
                    .absolutePath();
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty())
        name = QStringLiteral("tolvek");
    return QDir(dir).filePath(name + QStringLiteral(".ini"));
}

QString ConfiguredLineUri(const QString& settingsFile)
{
    QString env = qEnvironmentVariable("TOLVEK_LINE_DATABASE");
    if (!env.isEmpty())
        return env;
    if (!QFileInfo::exists(settingsFile))
        return {};
    return QSettings(settingsFile, QSettings::IniFormat)
            .value(QStringLiteral("Line/Database"))
            .toString();
}

TLineDatabase::TLineDatabase(TLineTarget target)
    : target_(std::move(target))
    , connection_(NewConnectionName("line"))
{}

TLineDatabase::~TLineDatabase()
{
    if (!QSqlDatabase::contains(connection_))
        return;
    QSqlDatabase::database(connection_, false).close();
    QSqlDatabase::removeDatabase(connection_);
}

QSqlDatabase TLineDatabase::Database() const
{
    return QSqlDatabase::database(connection_, false);
}

QString OpenLineConnection(const TLineTarget& target, const QString& connection)
{
    auto db = QSqlDatabase::contains(connection)
                      ? QSqlDatabase::database(connection, false)
                      : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    if (db.isOpen())
        return {};
    if (!db.isValid())
        return QStringLiteral("the PostgreSQL driver of Qt SQL is not installed (libqt6sql6-psql)");
    db.setHostName(target.Host);
    db.setPort(target.Port);
    db.setUserName(target.User);
    db.setPassword(target.Password);
    db.setDatabaseName(target.Database);
    // A server that does not answer costs the forwarding thread seconds, not forever.
    QString options =
            QStringLiteral("connect_timeout=3;tcp_user_timeout=5000;keepalives_idle=5;"
                           "options='-c statement_timeout=10000 -c client_min_messages=warning'");
    if (!target.Options.isEmpty())
        options += QLatin1Char(';') + target.Options;
    db.setConnectOptions(options);
    if (db.open())
        return {};
    const QString reason = db.lastError().text().trimmed();
    return target.Scrub(QStringLiteral("line database %1: %2").arg(target.Describe(), reason));
}

QString TLineDatabase::Open()
{
    if (Database().isOpen())
        return {};
    if (auto error = OpenLineConnection(target_, connection_); !error.isEmpty())
        return error;
    auto db = Database();
    const QSqlError e = EnsureRunStore(db);
    if (!e.isValid())
        return {};
    db.close();
    return target_.Scrub(
            QStringLiteral("line database %1: %2").arg(target_.Describe(), e.text().trimmed()));
}

TForwardOutcome ForwardBacklog(TRunArchive& archive, TLineDatabase& line,
                               const std::function<bool()>& stop)
{
    TForwardOutcome out;
    const auto done = [&](const QString& message) {
        out.Message = message;
        out.Left = archive.UnsentCount();
        return out;
    };
    if (const auto error = archive.Open(); !error.isEmpty())
        return done(error);
    if (const auto error = line.Open(); !error.isEmpty())
        return done(error);
    auto server = line.Database();
    const auto fail = [&](const QString& what) {
        server.rollback();
        return done(line.Target().Scrub(
                QStringLiteral("line database %1: %2").arg(line.Target().Describe(), what)));
    };
    TRunInserter insert(server);
    while (!(stop && stop())) {
        QString error;
        const auto runs = archive.Unsent(kBatch, error);
        if (!error.isEmpty())
            return fail(QStringLiteral("the archive: ") + error);
        if (runs.empty())
            break;
        if (!server.transaction())
            return fail(server.lastError().text().trimmed());
        for (const auto& run : runs)
            if (const auto e = insert.Insert(run); e.isValid())
                return fail(e.text().trimmed());
        if (const auto e = insert.Finish(); e.isValid())
            return fail(e.text().trimmed());
        if (!server.commit())
            return fail(server.lastError().text().trimmed());
        // The server has them; should the mark fail, they go again and the run id turns
        // the second copies away.
        if (error = archive.MarkSent(runs); !error.isEmpty())
            return fail(QStringLiteral("the archive: ") + error);
        out.Sent += static_cast<int>(runs.size());
    }
    return done({});
}

struct TLineForwarder::State
{
    QString archivePath;
    TLineTarget target;
    std::mutex lock;
    std::condition_variable wake, idle;
    bool kicked = false, busy = false, stop = false;
    TForwardOutcome last;

    void Loop()
    {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            wake.wait(l, [&] { return kicked || stop; });
            if (stop)
                return;
            kicked = false;
            busy = true;
            l.unlock();
            TForwardOutcome outcome;
            {
                TRunArchive archive(archivePath);
                TLineDatabase line(target);
                outcome = ForwardBacklog(archive, line, [this] {
                    std::lock_guard<std::mutex> g(lock);
                    return stop;
                });
            }
            l.lock();
            last = outcome;
            busy = false;
            idle.notify_all();
        }
    }
};

TLineForwarder::TLineForwarder(QString archivePath, TLineTarget target)
    : state_(std::make_shared<State>())
{
    state_->archivePath = std::move(archivePath);
    state_->target = std::move(target);
    // The thread holds the state too, so that it can outlive a forwarder left behind.
    thread_ = std::thread([s = state_] { s->Loop(); });
}

TLineForwarder::~TLineForwarder()
{
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stop = true;
        state_->wake.notify_all();
    }
    if (WaitIdle(stopWaitMs))
        thread_.join();
    else
        thread_.detach();
}

void TLineForwarder::Kick()
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->kicked = true;
    state_->wake.notify_all();
}

bool TLineForwarder::WaitIdle(int ms)
{
    std::unique_lock<std::mutex> l(state_->lock);
    return state_->idle.wait_for(l, std::chrono::milliseconds(ms), [&] {
        return !state_->busy && (!state_->kicked || state_->stop);
    });
}

TForwardOutcome TLineForwarder::Last()
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->last;
}

TKeepOutcome KeepRun(TRunRecord& record, const QString& archivePath, int waitMs)
{
    TKeepOutcome out;
    TRunArchive archive(archivePath);
    const auto stored = archive.Store(record);
    out.Message = stored.Message;
    const QString uri = ConfiguredLineUri();
    if (!stored.Stored || uri.isEmpty())
        return out;
    QString error;
    const auto target = ParseLineUri(uri, error);
    if (!target) {
        out.Message = error;
        return out;
    }
    QElapsedTimer t;
    t.start();
    TLineForwarder forwarder(archivePath, *target);
    forwarder.Kick();
    out.LeftBehind = !forwarder.WaitIdle(waitMs);
    forwarder.stopWaitMs = std::max(0, waitMs - static_cast<int>(t.elapsed()));
    return out;
}

} // namespace tolvek
