// The line's results database: a PostgreSQL server that several benches send their
// archived runs to. Store and forward: the bench's archive is written first and marks
// each run unsent until the server has it; the run id keeps the server free of doubles.
#pragma once

#include "archive/run_archive.h"

#include <QSqlDatabase>
#include <QString>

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
    QString Options; // further libpq keywords from the URI's query, ";"-separated

    // user@host:port/database: for messages, never with the password.
    QString Describe() const;
    // The text with the password blotted out; every message about the server goes through it.
    QString Scrub(QString text) const;
};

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
    QSqlDatabase Database() const;
    const TLineTarget& Target() const { return target_; }

private:
    TLineTarget target_;
    QString connection_;
};

struct TForwardOutcome
{
    int Sent = 0;
    int Left = 0;    // still unsent afterwards (-1 when the archive could not say)
    QString Message; // why it stopped early; empty when everything went
};

// Sends the archive's unsent runs, oldest first, a batch per server transaction, until
// none are left, a failure, or `stop` turns true.
TForwardOutcome ForwardBacklog(TRunArchive& archive, TLineDatabase& line,
                               const std::function<bool()>& stop = {});

// Forwards in a thread of its own so that no run waits for the server.
class TLineForwarder
{
public:
    TLineForwarder(QString archivePath, TLineTarget target);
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
// database when one is set. Message: for standard error, empty when all went well.
// LeftBehind: the forwarding thread is still busy (a hanging server); the caller ends the
// process without running static destructors under it.
struct TKeepOutcome
{
    QString Message;
    bool LeftBehind = false;
};
TKeepOutcome KeepRun(TRunRecord& record, const QString& archivePath, int waitMs = 100);

} // namespace tolvek
