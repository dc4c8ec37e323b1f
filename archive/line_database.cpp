#include "archive/line_database.h"

#include "archive/run_store.h"
#include "settings/ini_text.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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

bool IsRefusal(const QSqlError& e)
{
    // SQLSTATE classes: 28 login, 3D database, 3F schema, 42 rights and missing tables.
    const QString code = e.nativeErrorCode();
    for (const char* refused : {"28", "3D", "3F", "42", "schema"})
        if (code.startsWith(QLatin1String(refused)))
            return true;
    // libpq reports a refused login as the server's FATAL text, without a code; a server
    // starting, stopping or full says FATAL too, and is only down for a while.
    static const QRegularExpression passing(
            QStringLiteral("too many|starting up|shutting down|recovery|terminating"));
    const QString text = e.databaseText() + e.driverText();
    return e.type() == QSqlError::ConnectionError && text.contains(QLatin1String("FATAL:"))
           && !passing.match(text).hasMatch();
}

QString TLineTarget::Describe() const
{
    return QStringLiteral("%1@%2:%3/%4")
            .arg(User, Host.isEmpty() ? QStringLiteral("localhost") : Host)
            .arg(Port)
            .arg(Database);
}

QString BlotPasswords(QString text)
{
    static const QString blot = QStringLiteral("********");
    // The userinfo of a URI: from the colon after the user to the last "@" of the URI, so
    // a raw "/", "?" or "@" in the password blots more rather than less.
    static const QRegularExpression scheme(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://"));
    for (auto m = scheme.match(text); m.hasMatch(); m = scheme.match(text, m.capturedEnd())) {
        const auto begin = m.capturedEnd();
        auto end = text.indexOf(QRegularExpression(QStringLiteral("\\s")), begin);
        if (end < 0)
            end = text.size();
        const auto at = text.lastIndexOf(QLatin1Char('@'), end - 1);
        const auto colon = text.indexOf(QLatin1Char(':'), begin);
        if (at > begin && colon >= 0 && colon < at)
            text.replace(colon + 1, at - colon - 1, blot);
    }
    // password=... as a URI's query parameter (to the next "&") and as a key=value
    // connection string's keyword (a quoted value to its closing quote, else to a blank).
    static const QRegularExpression keyword(
            QStringLiteral("(\\bpassword\\s*=\\s*)('(?:[^'\\\\]|\\\\.)*'?|[^\\s&]*)"),
            QRegularExpression::CaseInsensitiveOption);
    text.replace(keyword, QStringLiteral("\\1") + blot);
    return text;
}

QString TLineTarget::Scrub(QString text) const
{
    for (const QString& form : PasswordForms)
        if (!form.isEmpty())
            text.replace(form, QStringLiteral("********"), Qt::CaseInsensitive);
    return BlotPasswords(text);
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
    // As typed (user:password@ before the host), as Qt re-encodes it, and decoded: a
    // message may quote the URI in any of them. Longest first, so no part is left over.
    const QString text = uri.trimmed();
    const auto authority = text.indexOf(QLatin1String("://")) + 3;
    const auto at = text.lastIndexOf(QLatin1Char('@'), text.indexOf(QLatin1Char('/'), authority));
    const auto colon = text.indexOf(QLatin1Char(':'), authority);
    if (at > authority && colon >= 0 && colon < at)
        t.PasswordForms << text.mid(colon + 1, at - colon - 1);
    t.PasswordForms << url.password(QUrl::FullyEncoded) << t.Password;
    std::sort(t.PasswordForms.begin(), t.PasswordForms.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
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
        else if (k == QLatin1String("password"))
            t.Password = v;
        else
            options << k + QLatin1Char('=') + v;
    }
    t.Options = options.join(QLatin1Char(';'));
    // A password given as a query parameter, in the forms a message may quote it.
    if (const QUrlQuery query(url); query.hasQueryItem(QStringLiteral("password")))
        t.PasswordForms << query.queryItemValue(QStringLiteral("password"), QUrl::FullyEncoded)
                        << t.Password;
    std::sort(t.PasswordForms.begin(), t.PasswordForms.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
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
    return ReadStoredText(settingsFile, QStringLiteral("Line"), QStringLiteral("Database"));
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

namespace {

// The connection opened, or the driver's or the server's reason why not.
QSqlError ConnectLine(const TLineTarget& target, const QString& connection)
{
    auto db = QSqlDatabase::contains(connection)
                      ? QSqlDatabase::database(connection, false)
                      : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    if (db.isOpen())
        return {};
    if (!db.isValid())
        return QSqlError(QStringLiteral("the PostgreSQL driver of Qt SQL is not installed "
                                        "(libqt6sql6-psql)"),
                         {}, QSqlError::ConnectionError, QStringLiteral("schema"));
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
    return db.open() ? QSqlError() : db.lastError();
}

QString Reason(const TLineTarget& target, const QSqlError& e)
{
    return target.Scrub(
            QStringLiteral("line database %1: %2").arg(target.Describe(), e.text().simplified()));
}

} // namespace

QString OpenLineConnection(const TLineTarget& target, const QString& connection)
{
    const QSqlError e = ConnectLine(target, connection);
    return e.isValid() ? Reason(target, e) : QString();
}

QString TLineDatabase::Open()
{
    if (Database().isOpen())
        return {};
    QSqlError e = ConnectLine(target_, connection_);
    if (!e.isValid()) {
        auto db = Database();
        e = EnsureRunStore(db);
    }
    // The missing driver is a setting to mend, as a refused login is.
    refused_ = IsRefusal(e);
    if (!e.isValid())
        return {};
    Database().close();
    return Reason(target_, e);
}

TForwardOutcome ForwardBacklog(TRunArchive& archive, TLineDatabase& line,
                               const std::function<bool()>& stop)
{
    TForwardOutcome out;
    // Forwarding never makes an archive: a missing one is a wrong path.
    if (!QFileInfo::exists(archive.Path())) {
        out.Message = QStringLiteral("no run archive at %1").arg(archive.Path());
        return out;
    }
    out.Pending = archive.PendingCount();
    if (const auto error = archive.OpenForWriting(); !error.isEmpty()) {
        // What is unsent can still be read where it cannot be written.
        out.Message = QStringLiteral("nothing forwarded: the run archive %1 cannot be written: %2")
                              .arg(archive.Path(), error);
        TRunArchive reader(archive.Path());
        out.Left = reader.OpenExisting().isEmpty() ? reader.UnsentCount() : -1;
        return out;
    }
    const auto done = [&](const QString& message, bool refused) {
        out.Message = message;
        out.Refused = refused;
        out.Left = archive.UnsentCount();
        out.Pending = archive.PendingCount();
        archive.NoteForwardError(message, refused);
        return out;
    };
    if (const auto error = archive.TakeInPending(); !error.isEmpty())
        return done(QStringLiteral("the runs in %1 were not taken into the archive: %2")
                            .arg(archive.PendingFolder(), error),
                    false);
    if (const auto error = line.Open(); !error.isEmpty())
        return done(error, line.Refused());
    auto server = line.Database();
    const auto fail = [&](const QString& what, bool refused) {
        server.rollback();
        return done(
                line.Target().Scrub(
                        QStringLiteral("line database %1: %2").arg(line.Target().Describe(), what)),
                refused);
    };
    // One line per message: the server's texts span several.
    const auto failed = [&](const QSqlError& e) {
        return fail(e.text().simplified(), IsRefusal(e));
    };
    TRunInserter insert(server);
    while (!(stop && stop())) {
        QString error;
        const auto runs = archive.Unsent(kBatch, error);
        if (!error.isEmpty())
            return fail(QStringLiteral("the archive: ") + error, false);
        if (runs.empty())
            break;
        if (!server.transaction())
            return failed(server.lastError());
        for (const auto& run : runs)
            if (const auto e = insert.Insert(run); e.isValid())
                return failed(e);
        if (const auto e = insert.Finish(); e.isValid())
            return failed(e);
        if (!server.commit())
            return failed(server.lastError());
        // The server has them; should the mark fail, they go again and the run id turns
        // the second copies away.
        if (error = archive.MarkSent(runs); !error.isEmpty())
            return fail(QStringLiteral("the archive: ") + error, false);
        out.Sent += static_cast<int>(runs.size());
    }
    return done({}, false);
}

namespace {

// Runs waiting to be forwarded: unsent in the archive and kept in its pending folder.
std::pair<int, int> Backlog(const QString& archivePath)
{
    TRunArchive archive(archivePath);
    return {archive.OpenExisting().isEmpty() ? archive.UnsentCount() : -1, archive.PendingCount()};
}

} // namespace

void FollowForward(const QString& archivePath, const TLineTarget& target,
                   const std::function<bool()>& stop,
                   const std::function<void(const QString&)>& say, TFollowPace pace)
{
    // A pause ends early when a run is added: a server back after an outage then sees the
    // backlog moving at the next run at the latest, not after the whole back-off.
    const auto pause = [&](int ms) {
        const auto before = Backlog(archivePath);
        for (int t = 0; t < ms && !stop(); t += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (t % 500 == 400) {
                const auto now = Backlog(archivePath);
                if (now.first > before.first || now.second > before.second)
                    return;
            }
        }
    };
    QString lastError;
    int backOffMs = 0;
    while (!stop()) {
        QString error;
        {
            TRunArchive archive(archivePath);
            error = archive.OpenExisting();
            const bool work =
                    error.isEmpty()
                    && (archive.UnsentCount() != 0 || QFileInfo::exists(archive.PendingFolder()));
            if (!work && error.isEmpty()) {
                pause(1000);
                continue;
            }
        }
        if (error.isEmpty()) {
            TRunArchive archive(archivePath);
            TLineDatabase line(target);
            const auto outcome = ForwardBacklog(archive, line, stop);
            error = outcome.Message;
            if (outcome.Sent > 0)
                say(QStringLiteral("forwarded %1 runs to %2; %3 left")
                            .arg(outcome.Sent)
                            .arg(target.Describe())
                            .arg(outcome.Left));
        }
        if (error.isEmpty()) {
            lastError.clear();
            backOffMs = 0;
            continue;
        }
        if (error != lastError)
            say(error);
        lastError = error;
        backOffMs = std::clamp(backOffMs * 2, pace.FirstMs, std::max(pace.FirstMs, pace.MostMs));
        pause(backOffMs);
    }
}

struct TLineForwarder::State
{
    QString archivePath;
    TLineTarget target;
    std::function<void(const QString&)> onRefused;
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
            if (outcome.Refused && onRefused)
                onRefused(outcome.Message);
            l.lock();
            last = outcome;
            busy = false;
            idle.notify_all();
        }
    }
};

TLineForwarder::TLineForwarder(QString archivePath, TLineTarget target,
                               std::function<void(const QString&)> onRefused)
    : state_(std::make_shared<State>())
{
    state_->archivePath = std::move(archivePath);
    state_->target = std::move(target);
    state_->onRefused = std::move(onRefused);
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
    out.Kept = stored.Stored || stored.Kept;
    if (!stored.Message.isEmpty())
        out.Messages << stored.Message
                                + (stored.Detail.isEmpty()
                                           ? QString()
                                           : QStringLiteral(" (%1)").arg(stored.Detail));
    const QString uri = ConfiguredLineUri();
    if (!stored.Stored || uri.isEmpty())
        return out;
    QString error;
    const auto target = ParseLineUri(uri, error);
    if (!target) {
        out.Messages << error;
        return out;
    }
    QElapsedTimer t;
    t.start();
    TLineForwarder forwarder(archivePath, *target);
    forwarder.Kick();
    out.LeftBehind = !forwarder.WaitIdle(waitMs);
    forwarder.stopWaitMs = std::max(0, waitMs - static_cast<int>(t.elapsed()));
    if (!out.LeftBehind) {
        if (const auto last = forwarder.Last(); last.Refused)
            out.Messages << last.Message;
        return out;
    }
    if (const auto before = archive.LastForwardError(); before.Refused)
        out.Messages << before.Text;
    FinishForwardingApart(archivePath);
    return out;
}

void FinishForwardingApart(const QString& archivePath)
{
    // The pass this program leaves behind ends with it; a program of its own finishes it
    // and notes a refusal in the archive, where --forward --status and the next run find it.
    if (!QCoreApplication::instance())
        return;
    QProcess forward;
    forward.setProgram(QCoreApplication::applicationFilePath());
    forward.setArguments({QStringLiteral("--forward"), QStringLiteral("--archive"), archivePath});
    forward.setStandardInputFile(QProcess::nullDevice());
    forward.setStandardOutputFile(QProcess::nullDevice());
    forward.setStandardErrorFile(QProcess::nullDevice());
    forward.startDetached();
}

} // namespace tolvek
