// The line's results database: a PostgreSQL server that several benches send their
// archived runs to. Store and forward: the bench's archive is written first and marks
// each run unsent until the server has it; the run id keeps the server free of doubles.
#pragma once

#include "archive/run_archive.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace tolvek {

struct TLineTarget
{
    QString Host; // empty: the local server's default socket
    int Port = 5432;
    QString User;
    QString Password;
    QString Database;
    QString Options;           // further libpq keywords from the URI's query, ";"-separated
    QStringList PasswordForms; // the password as written in the URI and as decoded

    // user@host:port/database: for messages, never with the password.
    QString Describe() const;
    // The text with the password, in every form it was given, blotted out; every message
    // about the server goes through it.
    QString Scrub(QString text) const;
};

// The text with every password it may hold blotted out: a URI's userinfo, a password=
// query parameter, a key=value connection string's password keyword.
QString BlotPasswords(QString text);

// postgresql://user:password@host:port/dbname[?key=value&...]; nullopt and a reason
// (without the password) when the text is no such URI.
std::optional<TLineTarget> ParseLineUri(const QString& uri, QString& error);

// The station's settings file (the operator settings store, ~/.config/tolvek.ini).
QString StationSettingsFile();
// TOLVEK_LINE_DATABASE, else [Line] Database of the settings file; empty when unset.
QString ConfiguredLineUri(const QString& settingsFile = StationSettingsFile());

// Opens the connection of that name to the server, its tables untouched; empty on
// success, else the reason (without the password).
QString OpenLineConnection(const TLineTarget& target, const QString& connection);

// One connection to the line database, used by the thread that opened it.
class TLineDatabase
{
public:
    explicit TLineDatabase(TLineTarget target);
    ~TLineDatabase();
    TLineDatabase(const TLineDatabase&) = delete;
    TLineDatabase& operator=(const TLineDatabase&) = delete;

    // Connects and creates the table if missing; empty on success, else the reason.
    QString Open();
    // The last Open failed because the server said no, not because it was unreachable.
    bool Refused() const { return refused_; }
    QSqlDatabase Database() const;
    const TLineTarget& Target() const { return target_; }

private:
    TLineTarget target_;
    QString connection_;
    bool refused_ = false;
};

// The server said no (login, rights, database, schema), as opposed to being down or slow:
// a setting to mend, worth telling the operator at once.
bool IsRefusal(const QSqlError& error);

struct TForwardOutcome
{
    int Sent = 0;
    int Left = 0;         // still unsent afterwards (-1 when the archive could not say)
    int Pending = 0;      // records still in the archive's pending folder
    QString Message;      // why it stopped early; empty when everything went
    bool Refused = false; // the line database refused, see IsRefusal
};

// Sends the archive's unsent runs, oldest first, a batch per server transaction, until
// none are left, a failure, or `stop` turns true.
TForwardOutcome ForwardBacklog(TRunArchive& archive, TLineDatabase& line,
                               const std::function<bool()>& stop = {});

// The pauses after failed passes: the first, doubled up to the most.
struct TFollowPace
{
    int FirstMs = 1000;
    int MostMs = 8000; // a server back after an outage sees the backlog moving within 10 s
};

// Forwards until `stop` turns true: a pass whenever the archive holds unsent runs or its
// pending folder records (looked at every second), after a failed one a pause of 1, 2, 4,
// 8 s that a newly added run ends at once. `say` hears of each pass that sent runs and of
// each new failure once. A missing archive is waited for like a server that is down.
void FollowForward(const QString& archivePath, const TLineTarget& target,
                   const std::function<bool()>& stop,
                   const std::function<void(const QString&)>& say, TFollowPace pace = {});

// Forwards in a thread of its own so that no run waits for the server.
class TLineForwarder
{
public:
    // onRefused, called on the forwarding thread, hears of every pass the server refused.
    TLineForwarder(QString archivePath, TLineTarget target,
                   std::function<void(const QString&)> onRefused = {});
    // Stops after the current batch; a server that hangs is left behind after
    // `stopWaitMs` (the runs stay marked unsent and go next time).
    ~TLineForwarder();
    TLineForwarder(const TLineForwarder&) = delete;
    TLineForwarder& operator=(const TLineForwarder&) = delete;

    void Kick();
    // True when no pass is running or asked for.
    bool WaitIdle(int ms);
    // The last pass's outcome.
    TForwardOutcome Last();
    int stopWaitMs = 100;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A run from the command line: archived, then given up to `waitMs` to reach the line
// database when one is set. Messages: for standard error, none when all went well; a
// refusal of the line database is one of them (the last pass's, when this one is still
// under way). LeftBehind: the forwarding thread is still busy (a hanging server); the
// caller ends the process without running static destructors under it.
struct TKeepOutcome
{
    QStringList Messages;
    bool LeftBehind = false;
    bool Kept = false; // in the archive or its pending folder; else the run is lost
};
// A pass left unfinished goes on in a `tolvek --forward` of its own, so that its refusal
// is recorded: by the next run at the latest it is said.
TKeepOutcome KeepRun(TRunRecord& record, const QString& archivePath, int waitMs = 100);

// Starts `tolvek --forward --archive PATH` detached, its output discarded.
void FinishForwardingApart(const QString& archivePath);

} // namespace tolvek
