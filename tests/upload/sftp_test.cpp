// Jobs through the SFTP transport against a real server: who may log in, which
// host keys are trusted, where the files land and how they are published,
// that a silent server, a cancel or the close ends the job once and says
// which, and that no job leaves its session behind.
#include "tests/support/process_usage.h"
#include "tests/support/sftp_server.h"
#include "tests/support/ssh_host_keys.h"
#include "tests/support/wait.h"
#include "upload/Advice.h"
#include "upload/UploadRunner.h"
#include "upload/SftpSequence.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

using testsupport::SftpServer;
using testsupport::WaitUntil;

namespace {

// HOME, and with it known_hosts, in a folder of the test's own.
class SftpJobs : public ::testing::Test
{
protected:
    SftpJobs() : oldHome_(qgetenv("HOME")) { qputenv("HOME", home_.path().toUtf8()); }
    ~SftpJobs() override { qputenv("HOME", oldHome_); }

    // known_hosts with these lines; none: no file.
    void KnownHosts(const QStringList& lines)
    {
        QFile f(home_.filePath(QStringLiteral(".ssh/known_hosts")));
        f.remove();
        if (lines.isEmpty())
            return;
        QDir().mkpath(home_.filePath(QStringLiteral(".ssh")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    QString Local(const char* name, const QByteArray& bytes)
    {
        const QString path = local_.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        return path;
    }
    static TUploadJob Job(const SftpServer& server, TUploadPurpose purpose = TUploadPurpose::Update)
    {
        TUploadJob job;
        job.purpose = purpose;
        job.account.host = QStringLiteral("127.0.0.1");
        job.account.port = server.PortText();
        job.account.userId = server.User();
        job.account.password = server.Password();
        job.account.ssh.protocol = settings::Protocol::Sftp;
        job.account.ssh.hostKey = server.HostKey();
        return job;
    }

    struct Run {
        int finished = 0;
        TUploadResult result;
        QStringList failures;
        QStringList notes;
        std::vector<std::pair<std::size_t, bool>> files;
        std::vector<TUploadStep> steps;
    };
    // Runs a job to its end on one transport.
    static Run RunJob(TSftpSequence& sftp, const TUploadJob& job, int timeoutMs = 20000)
    {
        Run r;
        sftp.OnFailure = [&r](const QString& m) { r.failures << m; };
        sftp.OnNote = [&r](const QString& m) { r.notes << m; };
        sftp.OnFileDone = [&r](std::size_t file, bool ok) { r.files.emplace_back(file, ok); };
        sftp.OnStep = [&r](const TUploadStep& step) { r.steps.push_back(step); };
        sftp.OnFinished = [&r, &sftp] {
            ++r.finished;
            r.result = sftp.Result();
        };
        EXPECT_TRUE(sftp.Start(job));
        EXPECT_FALSE(sftp.Start(job)) << "one job at a time";
        EXPECT_TRUE(WaitUntil([&r] { return r.finished > 0; }, timeoutMs));
        testsupport::DrainEvents();
        EXPECT_EQ(r.finished, 1);
        EXPECT_FALSE(sftp.Running());
        sftp.OnFailure = nullptr;
        sftp.OnNote = nullptr;
        sftp.OnFileDone = nullptr;
        sftp.OnStep = nullptr;
        sftp.OnFinished = nullptr;
        return r;
    }
    static QByteArray Remote(const SftpServer& server, const QString& path)
    {
        QFile f(server.Root() + QLatin1Char('/') + path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir home_;
    QTemporaryDir local_;
    QByteArray oldHome_;
};

// Logins and host keys: the pinned key or one in known_hosts lets the job
// on, any other stops it before the login with the key's fingerprint (both
// when a pin differs); a check stops after the host key; a password, a key
// with its passphrase are accepted, a wrong password refused.
TEST_F(SftpJobs, LoginsAndHostKeys)
{
    SftpServer server;
    server.SetClientKey(QStringLiteral("phrase"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    const QString picture = Local("a.jpg", "picture");
    const QString otherPin = QStringLiteral("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    enum Pin { Server, Other, None, Known };
    using State = TUploadResult::HostKey;
    const struct {
        const char* row;
        Pin pin;
        TUploadPurpose purpose;
        bool useKey;
        const char* password;  // null: the server's
        bool ok;
        State state;
        TUploadFault fault;
    } cases[] = {
        {"password", Server, TUploadPurpose::Update, false, nullptr, true, State::Trusted, TUploadFault::None},
        {"known host", Known, TUploadPurpose::Update, false, nullptr, true, State::Trusted, TUploadFault::None},
        {"key", Server, TUploadPurpose::Update, true, "phrase", true, State::Trusted, TUploadFault::None},
        {"wrong password", Server, TUploadPurpose::Update, false, "nope", false, State::Trusted,
         TUploadFault::LoginRefused},
        {"check sends no password", Server, TUploadPurpose::Check, false, "nope", true, State::Trusted,
         TUploadFault::None},
        {"changed key", Other, TUploadPurpose::Update, false, nullptr, false, State::Changed,
         TUploadFault::HostKeyChanged},
        {"unknown key", None, TUploadPurpose::Update, false, nullptr, false, State::Unknown,
         TUploadFault::HostKeyUnknown},
        {"unknown key, check", None, TUploadPurpose::Check, false, nullptr, false, State::Unknown,
         TUploadFault::HostKeyUnknown},
    };
    TSftpSequence sftp;
    for (const auto& c : cases) {
        QFile::remove(server.Root() + QStringLiteral("/Capture.jpg"));
        KnownHosts(c.pin == Known ? QStringList{server.KnownHostsLine()} : QStringList());
        TUploadJob job = Job(server, c.purpose);
        job.account.ssh.hostKey = c.pin == Server ? server.HostKey() : c.pin == Other ? otherPin : QString();
        if (c.useKey)
            job.account.ssh.keyFile = server.ClientKeyFile();
        if (c.password)
            job.account.password = QString::fromLatin1(c.password);
        if (c.purpose != TUploadPurpose::Check)
            job.files = {{picture, QStringLiteral("Capture.jpg")}};
        const Run r = RunJob(sftp, job);

        EXPECT_EQ(r.result.ok, c.ok) << c.row << ": " << r.result.text.toStdString();
        EXPECT_EQ(r.result.hostKeyState, c.state) << c.row;
        EXPECT_EQ(r.result.hostKey, server.HostKey()) << c.row;
        EXPECT_EQ(r.result.fault, c.fault) << c.row;
        EXPECT_EQ(r.result.connected, c.ok) << c.row;
        EXPECT_EQ(Remote(server, QStringLiteral("Capture.jpg")),
                  c.ok && c.purpose != TUploadPurpose::Check ? QByteArray("picture") : QByteArray())
            << c.row;
        EXPECT_EQ(r.files.size(), job.files.size()) << c.row;
        if (c.ok) {
            EXPECT_TRUE(r.failures.isEmpty()) << c.row;
            continue;
        }
        EXPECT_EQ(r.failures, QStringList{r.result.text}) << c.row;
        ASSERT_FALSE(r.steps.empty()) << c.row;
        EXPECT_FALSE(r.steps.back().ok) << c.row;
        EXPECT_EQ(r.steps.back().fault, c.fault) << c.row;
        if (c.state != State::Trusted) {
            EXPECT_TRUE(r.result.text.contains(server.HostKey())) << c.row << ": " << r.result.text.toStdString();
        }
        if (c.pin == Other) {
            EXPECT_TRUE(r.result.text.contains(otherPin)) << r.result.text.toStdString();
        }
    }

    // An agent that holds the key logs in without a key file or the password.
    const QString agentKey = home_.filePath(QStringLiteral("agent_key"));
    ASSERT_TRUE(QFile::copy(server.ClientKeyFile(), agentKey));
    QFile::setPermissions(agentKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString socket = home_.filePath(QStringLiteral("agent.sock"));
    QProcess agent;
    agent.start(QStringLiteral("ssh-agent"), {QStringLiteral("-D"), QStringLiteral("-a"), socket});
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(socket); }, 10000)) << "no agent";
    const auto run = [&](const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment([&] {
            QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
            e.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
            return e;
        }());
        p.start(program, args);
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    ASSERT_TRUE(run(QStringLiteral("ssh-keygen"), {QStringLiteral("-p"), QStringLiteral("-q"), QStringLiteral("-P"),
                                                   QStringLiteral("phrase"), QStringLiteral("-N"), QString(),
                                                   QStringLiteral("-f"), agentKey}));
    ASSERT_TRUE(run(QStringLiteral("ssh-add"), {QStringLiteral("-q"), agentKey}));
    const QByteArray oldAgent = qgetenv("SSH_AUTH_SOCK");
    qputenv("SSH_AUTH_SOCK", socket.toUtf8());
    TUploadJob job = Job(server);
    job.account.password = QStringLiteral("nope");
    job.files = {{picture, QStringLiteral("Capture.jpg")}};
    const Run r = RunJob(sftp, job);
    if (oldAgent.isNull())
        qunsetenv("SSH_AUTH_SOCK");
    else
        qputenv("SSH_AUTH_SOCK", oldAgent);
    agent.kill();
    agent.waitForFinished();
    EXPECT_TRUE(r.result.ok) << "agent: " << r.result.text.toStdString();
    EXPECT_EQ(Remote(server, QStringLiteral("Capture.jpg")), QByteArray("picture"));
}

// The connection test's faults that are not the server's refusal: each
// named at its step, in words that say what is wrong and where (also in the
// log), with an advice row of its own. A revoked key and one of another type
// are never "not known yet", so never offered for trust.
TEST_F(SftpJobs, EachFaultIsToldWithItsAdvice)
{
    SftpServer server;
    server.SetClientKey(QStringLiteral("phrase"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    const QString key = server.ClientKeyFile();
    const QString openKey = home_.filePath(QStringLiteral("open key"));
    ASSERT_TRUE(QFile::copy(key, openKey));
    ASSERT_TRUE(QFile::setPermissions(openKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup | QFileDevice::ReadOther));
    const QString missingKey = home_.filePath(QStringLiteral("id_missing"));
    const QString notAKey = Local("id_not_a_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nnonsense\n");
    ASSERT_TRUE(QFile::setPermissions(notAKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QFile pics(server.Root() + QStringLiteral("/pics"));
    ASSERT_TRUE(pics.open(QIODevice::WriteOnly));
    const QString line = server.KnownHostsLine();
    const QString otherType = QStringLiteral("[127.0.0.1]:%1 %2").arg(server.PortText(), QLatin1String(testsupport::kEc));
    using State = TUploadResult::HostKey;
    const struct {
        const char* row;
        std::function<void(TUploadJob&)> setUp;
        TUploadStepKind step;
        TUploadFault fault;
        State state;
        const char* adviceWord;  // in the advice's meaning
        QStringList says;        // in the failed step's words and the log's
    } cases[] = {
        {"revoked key",
         [&](TUploadJob& j) {
             j.account.ssh.hostKey.clear();
             KnownHosts({line, QStringLiteral("@revoked ") + line});
         },
         TUploadStepKind::Secure, TUploadFault::HostKeyRevoked, State::Revoked, "revoked",
         {server.HostKey(), QStringLiteral("revoked")}},
        {"another type known",
         [&](TUploadJob& j) {
             j.account.ssh.hostKey.clear();
             KnownHosts({otherType});
         },
         TUploadStepKind::Secure, TUploadFault::HostKeyChanged, State::Changed, "changed",
         {server.HostKey(), QLatin1String(testsupport::kEcPrint)}},
        {"key file missing", [&](TUploadJob& j) { j.account.ssh.keyFile = missingKey; }, TUploadStepKind::Login,
         TUploadFault::KeyFileUnusable, State::Trusted, "key file", {missingKey, QStringLiteral("No such file")}},
        {"wrong passphrase",
         [&](TUploadJob& j) {
             j.account.ssh.keyFile = key;
             j.account.password = QStringLiteral("nope");
         },
         TUploadStepKind::Login, TUploadFault::KeyFileUnusable, State::Trusted, "key file",
         {key, QStringLiteral("passphrase")}},
        {"not a key", [&](TUploadJob& j) { j.account.ssh.keyFile = notAKey; }, TUploadStepKind::Login,
         TUploadFault::KeyFileUnusable, State::Trusted, "key file", {notAKey, QStringLiteral("not an SSH private key")}},
        {"key file open to others",
         [&](TUploadJob& j) {
             j.account.ssh.keyFile = openKey;
             j.account.password = QStringLiteral("phrase");
         },
         TUploadStepKind::Login, TUploadFault::KeyFileTooOpen, State::Trusted, "other users",
         {openKey, QStringLiteral("0644"), QStringLiteral("chmod 600 '%1'").arg(openKey)}},
        {"folder is a file", [](TUploadJob& j) { j.account.remoteFolder = QStringLiteral("pics"); },
         TUploadStepKind::Folder, TUploadFault::FolderIsFile, State::Trusted, "file",
         {QStringLiteral("pics is a file, not a folder")}},
    };
    TSftpSequence sftp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        KnownHosts({});
        TUploadJob job = Job(server, TUploadPurpose::Test);
        c.setUp(job);
        const Run r = RunJob(sftp, job);
        EXPECT_FALSE(r.result.ok);
        EXPECT_EQ(r.result.fault, c.fault) << r.result.text.toStdString();
        EXPECT_EQ(r.result.hostKeyState, c.state);
        const auto failed = std::find_if(r.steps.begin(), r.steps.end(), [](const TUploadStep& s) { return !s.ok; });
        if (failed == r.steps.end() || r.failures.size() != 1) {
            ADD_FAILURE() << "no failed step, or not one failure";
            continue;
        }
        EXPECT_EQ(failed->kind, c.step);
        EXPECT_EQ(failed->fault, c.fault);
        for (const QString& words : c.says) {
            EXPECT_TRUE(failed->detail.contains(words)) << failed->detail.toStdString() << " lacks " << words.toStdString();
            EXPECT_TRUE(r.failures.first().contains(words)) << r.failures.first().toStdString();
        }
        const TUploadAdvice* advice = FindUploadAdvice(c.fault);
        ASSERT_NE(advice, nullptr);
        EXPECT_TRUE(QString::fromUtf8(advice->meaning).contains(QLatin1String(c.adviceWord))) << advice->meaning;
    }
    EXPECT_EQ(QDir(server.Root()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"pics"});
}

// Where the files land and how: the remote folder made level by level,
// relative or absolute; a safe store replaces the file on the server with
// posix-rename or, where the server lacks it, with the old one set aside; a
// connection test goes through every step and leaves nothing; a folder the
// server will not write ends the job with that fault.
TEST_F(SftpJobs, TheRemoteFolderAndPublishing)
{
    SftpServer withPosix;
    withPosix.SetReadOnly(QStringLiteral("locked"));
    SftpServer withoutPosix;
    withoutPosix.HidePosixRename();
    ASSERT_TRUE(withPosix.Start()) << withPosix.Error().toStdString();
    ASSERT_TRUE(withoutPosix.Start()) << withoutPosix.Error().toStdString();
    ASSERT_TRUE(QDir(withPosix.Root()).mkdir(QStringLiteral("locked")));
    const QByteArray big(300 * 1024, 'x');
    const QString picture = Local("big.jpg", big);
    using Kind = TUploadStepKind;
    const struct {
        const char* row;
        SftpServer* server;
        TUploadPurpose purpose;
        const char* folder;
        bool safe;
        TUploadFault fault;
        std::vector<Kind> steps;  // after Resolve, Connect, Secure, Login
    } cases[] = {
        {"posix-rename", &withPosix, TUploadPurpose::Update, "a/b", true, TUploadFault::None,
         {Kind::Folder, Kind::Store, Kind::Rename}},
        {"set aside and rename", &withoutPosix, TUploadPurpose::Update, "/c/d/", true, TUploadFault::None,
         {Kind::Folder, Kind::Store, Kind::Rename}},
        {"direct", &withoutPosix, TUploadPurpose::Motion, "", false, TUploadFault::None, {Kind::Folder, Kind::Store}},
        {"test", &withoutPosix, TUploadPurpose::Test, "t", false, TUploadFault::None,
         {Kind::Folder, Kind::Store, Kind::Rename, Kind::Delete}},
        {"folder refused", &withPosix, TUploadPurpose::Update, "locked/x", true, TUploadFault::FolderNotWritable,
         {Kind::Folder}},
        {"store refused", &withPosix, TUploadPurpose::Update, "locked", true, TUploadFault::FolderNotWritable,
         {Kind::Folder, Kind::Store}},
    };
    TSftpSequence sftp;
    for (const auto& c : cases) {
        const bool test = c.purpose == TUploadPurpose::Test;
        QString folder = QString::fromLatin1(c.folder);
        while (folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        const QString prefix = folder.isEmpty() ? QString() : folder.mid(folder.startsWith(QLatin1Char('/'))) + '/';
        TUploadJob job = Job(*c.server, c.purpose);
        job.account.remoteFolder = QString::fromLatin1(c.folder);
        job.safe = c.safe;
        if (!test)
            job.files = {{picture, QStringLiteral("Capture.jpg")}};
        // Twice: the second replaces what the first stored.
        for (int round = 0; round < (c.fault == TUploadFault::None && !test ? 2 : 1); ++round) {
            const Run r = RunJob(sftp, job);
            EXPECT_EQ(r.result.fault, c.fault) << c.row << ": " << r.result.text.toStdString();
            EXPECT_EQ(r.result.ok, c.fault == TUploadFault::None) << c.row;
            EXPECT_TRUE(r.notes.isEmpty()) << c.row;
            std::vector<Kind> kinds;
            for (const TUploadStep& step : r.steps)
                kinds.push_back(step.kind);
            std::vector<Kind> expected{Kind::Resolve, Kind::Connect, Kind::Secure, Kind::Login};
            expected.insert(expected.end(), c.steps.begin(), c.steps.end());
            EXPECT_EQ(kinds, expected) << c.row;
        }
        QDir remote(c.server->Root() + QLatin1Char('/') + prefix);
        const QStringList left = remote.entryList(QDir::Files);
        if (c.fault != TUploadFault::None || test) {
            EXPECT_TRUE(left.isEmpty()) << c.row << ": " << left.join(' ').toStdString();
            continue;
        }
        EXPECT_EQ(left, QStringList{QStringLiteral("Capture.jpg")}) << c.row;
        EXPECT_EQ(Remote(*c.server, prefix + QStringLiteral("Capture.jpg")), big) << c.row;
    }
}

// Without posix-rename the old picture is renamed aside until the new one is
// in. A cut after each change leaves the page its picture or the old one
// aside; the next job puts that back before it stores anything (shown by one
// whose own picture is missing), and the job after leaves only the picture.
TEST_F(SftpJobs, ACutWhilePublishingLeavesThePageAPicture)
{
    const struct {
        int cut;            // after the old picture is set aside, the new one is in, the old one is deleted
        const char* after;  // the page's picture once the next job has run
    } cases[] = {{1, "old"}, {2, "new"}, {3, "new"}};
    const QString aside = QStringLiteral("Capture.old.jpg");
    for (const auto& c : cases) {
        SftpServer server;
        server.HidePosixRename();
        server.CutAfterChange(c.cut);
        ASSERT_TRUE(server.Start()) << server.Error().toStdString();
        QFile old(server.Root() + QStringLiteral("/Capture.jpg"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        old.close();
        TSftpSequence sftp;
        TUploadJob job = Job(server);
        job.files = {{Local("new.jpg", "new"), QStringLiteral("Capture.jpg")}};
        EXPECT_FALSE(RunJob(sftp, job).result.ok) << c.cut;
        EXPECT_FALSE(Remote(server, QStringLiteral("Capture.jpg")).isEmpty() && Remote(server, aside).isEmpty())
            << c.cut;

        job.files = {{local_.filePath(QStringLiteral("missing.jpg")), QStringLiteral("Capture.jpg")}};
        EXPECT_FALSE(RunJob(sftp, job).result.ok) << c.cut;
        EXPECT_EQ(Remote(server, QStringLiteral("Capture.jpg")), QByteArray(c.after)) << c.cut;
        EXPECT_FALSE(QFile::exists(server.Root() + QLatin1Char('/') + aside)) << c.cut;

        job.files = {{Local("newer.jpg", "newer"), QStringLiteral("Capture.jpg")}};
        const Run r = RunJob(sftp, job);
        EXPECT_TRUE(r.result.ok) << c.cut << ": " << r.result.text.toStdString();
        EXPECT_EQ(QDir(server.Root()).entryList(QDir::Files), QStringList{QStringLiteral("Capture.jpg")}) << c.cut;
        EXPECT_EQ(Remote(server, QStringLiteral("Capture.jpg")), QByteArray("newer")) << c.cut;
    }
}

// A job that never reaches a server says why, at the step where it stopped:
// a server that takes the connection and never greets is given up at the
// connection, not at the encryption that would follow.
TEST_F(SftpJobs, ConnectionFaultsAreNamedAtTheirStep)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString closedPort = QString::number(closed.serverPort());
    closed.close();
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const struct {
        const char* host;
        QString port;
        TUploadStepKind step;
        TUploadFault fault;
        const char* says;
    } cases[] = {
        {"", closedPort, TUploadStepKind::Resolve, TUploadFault::UnknownHost, ""},
        {"127.0.0.1", closedPort, TUploadStepKind::Connect, TUploadFault::NothingListening, "Cannot connect"},
        {"127.0.0.1", QString::number(silent.serverPort()), TUploadStepKind::Connect, TUploadFault::NoAnswer,
         "the server sent no greeting"},
    };
    TSftpSequence sftp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        TUploadJob job;
        job.account.host = QString::fromLatin1(c.host);
        job.account.port = c.port;
        job.account.timeout = QStringLiteral("1");
        job.account.ssh.protocol = settings::Protocol::Sftp;
        const Run r = RunJob(sftp, job);
        EXPECT_FALSE(r.result.ok);
        EXPECT_EQ(r.result.fault, c.fault) << r.result.text.toStdString();
        ASSERT_FALSE(r.steps.empty());
        EXPECT_EQ(r.steps.back().kind, c.step);
        EXPECT_TRUE(r.steps.back().detail.contains(QLatin1String(c.says))) << r.steps.back().detail.toStdString();
        EXPECT_EQ(r.failures, QStringList{r.result.text});
    }
}

// A store the server stops answering is given up, and the result says why:
// its time limit, a cancel or the close no longer waiting. What the transport
// reports as a failure is what the website update logs: a cancel is none.
// Each ends the job at once and once, at the store.
TEST_F(SftpJobs, EachGiveUpSaysWhyAndEndsTheJobOnce)
{
    SftpServer server;
    server.StallAfterWrites(2);
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    const QString picture = Local("big.jpg", QByteArray(512 * 1024, 'y'));
    const QString temporary = server.Root() + QStringLiteral("/Capture.tmp.jpg");
    const struct {
        const char* row;
        std::optional<TUploadGiveUp> why;  // none: the time limit passes
        const char* text;
        bool logged;
        TUploadFault fault;
    } cases[] = {
        {"time limit", std::nullopt, "SFTP Timeout: no answer within 1 seconds", true, TUploadFault::NoAnswer},
        {"cancel", TUploadGiveUp::Cancel, "SFTP Cancelled: stopped on request", false, TUploadFault::None},
        {"closing", TUploadGiveUp::Closing, "SFTP Closing: the program was closing and waited no longer", true,
         TUploadFault::None},
    };
    TSftpSequence sftp;
    for (const auto& c : cases) {
        QFile::remove(temporary);
        TUploadJob job = Job(server);
        job.account.timeout = QString::fromLatin1(c.why ? "60" : "1");
        job.files = {{picture, QStringLiteral("Capture.jpg")}};
        // Once the store is under way and the server silent.
        QTimer giveUp;
        giveUp.setInterval(5);
        QObject::connect(&giveUp, &QTimer::timeout, [&] {
            if (!c.why || !QFile::exists(temporary))
                return;
            giveUp.stop();
            // Twice, as a second click or a second deadline would.
            sftp.Abandon(*c.why);
            sftp.Abandon(*c.why);
        });
        giveUp.start();
        QDeadlineTimer limit(6000);
        const Run r = RunJob(sftp, job);
        EXPECT_FALSE(limit.hasExpired()) << c.row << ": given up late";
        EXPECT_FALSE(r.result.ok) << c.row;
        EXPECT_EQ(r.result.text.toStdString(), c.text) << c.row;
        EXPECT_EQ(r.result.fault, c.fault) << c.row;
        EXPECT_EQ(r.failures, c.logged ? QStringList{QString::fromLatin1(c.text)} : QStringList()) << c.row;
        ASSERT_FALSE(r.steps.empty()) << c.row;
        EXPECT_EQ(r.steps.back().kind, TUploadStepKind::Store) << c.row;
        EXPECT_EQ(r.steps.back().detail.toStdString(), c.text) << c.row;
        EXPECT_EQ(r.files, (std::vector<std::pair<std::size_t, bool>>{{0, false}})) << c.row;
    }
}

// Every job ends its session on both sides, however it ends: after several
// that succeed, fail, run out of time or are cancelled, the program holds no
// connection to the server and no more descriptors or threads than before,
// and the server no session; a job that still could said goodbye with a
// disconnect message.
TEST_F(SftpJobs, EveryJobEndsItsSession)
{
    SftpServer server;
    server.SetReadOnly(QStringLiteral("locked"));
    SftpServer stalling;
    stalling.StallAfterWrites(0);
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(stalling.Start()) << stalling.Error().toStdString();
    ASSERT_TRUE(QDir(server.Root()).mkdir(QStringLiteral("locked")));
    const QString picture = Local("a.jpg", "picture");
    enum class End { Done, Failed, TimeLimit, Cancel };
    const struct {
        const char* row;
        SftpServer* server;
        const char* password;  // null: the server's
        const char* folder;
        End end;
    } cases[] = {
        {"uploaded", &server, nullptr, "cam", End::Done},
        {"wrong password", &server, "nope", "cam", End::Failed},
        {"folder refused", &server, nullptr, "locked/cam", End::Failed},
        {"time limit", &stalling, nullptr, "", End::TimeLimit},
        {"cancelled", &stalling, nullptr, "", End::Cancel},
    };
    TUploadRunner runner;
    const auto runJob = [&](const TUploadJob& job, bool cancel) {
        int finished = 0;
        TUploadResult result;
        EXPECT_TRUE(runner.Start(job, [&](const TUploadResult& r) {
            ++finished;
            result = r;
        }));
        if (cancel) {
            // Once the store is under way and the server silent.
            EXPECT_TRUE(WaitUntil([&] { return QFile::exists(stalling.Root() + QStringLiteral("/Capture.tmp.jpg")); }));
            runner.Cancel();
        }
        EXPECT_TRUE(WaitUntil([&] { return finished > 0; }, 20000));
        return result;
    };
    TUploadJob warmUp = Job(server);
    warmUp.files = {{picture, QStringLiteral("Capture.jpg")}};
    ASSERT_TRUE(runJob(warmUp, false).ok);
    testsupport::DrainEvents();
    const int descriptors = testsupport::OpenDescriptorCount();
    const int threads = testsupport::ThreadCount();
    for (const auto& c : cases) {
        TUploadJob job = Job(*c.server);
        job.account.remoteFolder = QString::fromLatin1(c.folder);
        job.account.timeout = QStringLiteral("1");
        if (c.password)
            job.account.password = QString::fromLatin1(c.password);
        job.files = {{picture, QStringLiteral("Capture.jpg")}};
        for (int i = 0; i < 3; ++i) {
            QFile::remove(stalling.Root() + QStringLiteral("/Capture.tmp.jpg"));
            const TUploadResult r = runJob(job, c.end == End::Cancel);
            EXPECT_EQ(r.ok, c.end == End::Done) << c.row << ": " << r.text.toStdString();
            EXPECT_EQ(r.cancelled, c.end == End::Cancel) << c.row;
            if (c.end == End::TimeLimit) {
                EXPECT_EQ(r.fault, TUploadFault::NoAnswer) << c.row << ": " << r.text.toStdString();
            }
            if (c.end == End::Cancel) {
                EXPECT_EQ(r.text, QStringLiteral("SFTP Cancelled: stopped on request")) << c.row;
            }
            // Ended means ended: nothing of the job is left when its result is out.
            EXPECT_EQ(testsupport::ConnectionsToPort(c.server->Port()), 0) << c.row << ", job " << i;
            EXPECT_EQ(testsupport::ThreadCount(), threads) << c.row << ", job " << i;
        }
        testsupport::DrainEvents();
        EXPECT_EQ(testsupport::OpenDescriptorCount(), descriptors) << c.row;
        EXPECT_TRUE(WaitUntil([&] { return c.server->OpenSessions() == 0; }, 5000))
            << c.row << ": the server holds " << c.server->OpenSessions() << " sessions";
        if (c.server == &server) {
            EXPECT_EQ(server.SessionsEndedWithoutDisconnect(), 0) << c.row;
        }
    }
}

}  // namespace
