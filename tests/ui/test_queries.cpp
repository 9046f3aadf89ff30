// The Queries view's model: the ring bound, the filter, pause, the column texts and the export read back by
// Python's csv and json modules.
#include "ui/ui_queries.h"

#include "common/test_rss.h"
#include "service/vesk_query_log.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

// Drives Cquery_model without a window or a running service: hand-made query records go in through
// addRecords and are read back as rows, column texts and exported files. rec() builds the records,
// and its fixed client, time and duration let the expected texts be written out literally.
// addRecords takes a batch oldest first while recordAt(0) is the newest, so expected orders run
// opposite to the input. The column test calls the static cellText and typeText; the others each
// make a model of their own, so no rows pass from one test to the next. The export test needs
// python3 on the path.
static Cvesk_query_rec rec(const char* name, uint8_t by, int rcode, const char* addr, const char* server = "")
{
    Cvesk_query_rec r;
    // Fields not set below, such as id, answers, overTcp and rule, stay 0 or empty, so a test sets
    // just those it is about. The memcmp in ringGivesBackEveryFieldWhole also needs every fixed
    // field to hold a defined value.
    std::memset(&r, 0, sizeof(r));
    // Milliseconds since 1970, falling in late December 2025 but days before the new year, so the
    // year the JSON export check reads is 2025 in any time zone.
    r.timeMs = 1766300000000LL;
    r.tookUs = 1500;
    r.type = 1;
    r.by = by;
    r.rcode = static_cast<uint8_t>(rcode);
    // A null address and an empty one both mean that the answer has no address to show, which
    // leads to texts such as NODATA in the result column.
    r.hasAddr = addr != nullptr && addr[0] != 0;
    std::snprintf(r.client, sizeof(r.client), "127.0.0.1");
    std::snprintf(r.name, sizeof(r.name), "%s", name);
    std::snprintf(r.addr, sizeof(r.addr), "%s", addr != nullptr ? addr : "");
    std::snprintf(r.server, sizeof(r.server), "%s", server);
    return r;
}

class TestQueries : public QObject
{
    Q_OBJECT

private slots:
    void columnTexts();
    void ringKeepsTheLastTenThousandWithFlatMemory();
    void ringGivesBackEveryFieldWhole();
    void filterNarrowsByNameResultAndAnsweredBy();
    void pauseHoldsRowsUntilResumed();
    void exportWritesTheShownRowsQuoted();
};

void TestQueries::columnTexts()
{
    // No address but two answers of type 15: the result column then has nothing to print but the
    // count, "2 records".
    Cvesk_query_rec raw = rec("mx.example", VESK_BY_RAW, 0, nullptr);
    raw.answers = 2;
    raw.type = 15;
    raw.overTcp = 1;
    // An answer by a rule shows both the rule's domain and the server behind it, so this record
    // needs both texts filled.
    Cvesk_query_rec ruled = rec("wiki.corp.example", VESK_BY_RULE, 0, "10.8.0.9", "10.8.0.1");
    std::snprintf(ruled.rule, sizeof(ruled.rule), "corp.example");
    // The result column follows from three fields. An address is shown as it is; without one, a
    // non-zero rcode gives its name (3 is NXDOMAIN, 5 is REFUSED), and rcode 0 gives NODATA with
    // no answers or the count when there are some.
    const struct
    {
        Cvesk_query_rec r;
        const char* client;
        const char* name;
        const char* type;
        const char* result;
        const char* by;
    } cases[] = {
        {rec("printer.office", VESK_BY_LOCAL, 0, "192.168.1.2"), "127.0.0.1 UDP", "printer.office", "A", "192.168.1.2",
         "local host"},
        {rec("xn--bcher-kva.example", VESK_BY_DOT, 0, "192.0.2.7", "127.0.0.1"), "127.0.0.1 UDP", "bücher.example", "A",
         "192.0.2.7", "127.0.0.1"},
        {rec("v6only.lan", VESK_BY_LOCAL, 0, nullptr), "127.0.0.1 UDP", "v6only.lan", "A", "NODATA", "local host"},
        {rec("gone.example", VESK_BY_DOT, 3, nullptr, "127.0.0.1"), "127.0.0.1 UDP", "gone.example", "A", "NXDOMAIN",
         "127.0.0.1"},
        {rec("down.example", VESK_BY_SERVFAIL, 2, nullptr), "127.0.0.1 UDP", "down.example", "A", "SERVFAIL",
         "SERVFAIL of ours"},
        {rec("no.example", VESK_BY_DOT, 5, nullptr, "127.0.0.1"), "127.0.0.1 UDP", "no.example", "A", "REFUSED",
         "127.0.0.1"},
        {raw, "127.0.0.1 TCP", "mx.example", "MX", "2 records", "raw cache"},
        {ruled, "127.0.0.1 UDP", "wiki.corp.example", "A", "10.8.0.9", "rule corp.example: 10.8.0.1"},
        {rec("old.example", VESK_BY_STALE, 0, "192.0.2.1"), "127.0.0.1 UDP", "old.example", "A", "192.0.2.1", "stale"},
    };
    for (const auto& c : cases) {
        QCOMPARE(Cquery_model::cellText(c.r, QCOL_CLIENT), QString::fromUtf8(c.client));
        QCOMPARE(Cquery_model::cellText(c.r, QCOL_NAME), QString::fromUtf8(c.name));
        QCOMPARE(Cquery_model::cellText(c.r, QCOL_TYPE), QString::fromUtf8(c.type));
        QCOMPARE(Cquery_model::cellText(c.r, QCOL_RESULT), QString::fromUtf8(c.result));
        QCOMPARE(Cquery_model::cellText(c.r, QCOL_BY), QString::fromUtf8(c.by));
        // The same for each case, since rec() sets tookUs to 1500 microseconds.
        QCOMPARE(Cquery_model::cellText(c.r, QCOL_MS), QString("1.5"));
    }
    // 65 has a name in the model; a type without one, such as 4242, falls back to TYPE and its
    // number.
    QCOMPARE(Cquery_model::typeText(65), QString("HTTPS"));
    QCOMPARE(Cquery_model::typeText(4242), QString("TYPE4242"));
}

void TestQueries::ringKeepsTheLastTenThousandWithFlatMemory()
{
    Cquery_model model(nullptr);
    std::vector<Cvesk_query_rec> batch(500, rec("", VESK_BY_CACHE, 0, "192.0.2.1"));
    // Counts on through both rounds and the flood, so a name tells when its row arrived: 2 x 50 x
    // 500 = 50 000 small-batch rows, then 12 000 more, 62 000 in all.
    int n = 0;
    // Taken when 25 000 rows have gone through, more than the ring holds, so its full size is
    // already in the baseline and later growth would be rows that were not let go. The comparison
    // is left out under AddressSanitizer, which keeps freed memory back and distorts the figure.
    long rssAfterFirst = 0;
    // Small batches (rows inserted and removed) and one batch of a flood (the model set anew).
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 50; ++b) {
            for (Cvesk_query_rec& r : batch) {
                std::snprintf(r.name, sizeof(r.name), "n%d.example", n++);
            }
            model.addRecords(batch.data(), static_cast<int>(batch.size()));
        }
        if (round == 0) {
            rssAfterFirst = test_rss_kib();
        }
    }
    // Larger than the ring itself, so the first 2000 of this batch must be dropped along with
    // everything that was there before.
    std::vector<Cvesk_query_rec> flood(12000, rec("", VESK_BY_CACHE, 0, "192.0.2.1"));
    for (Cvesk_query_rec& r : flood) {
        std::snprintf(r.name, sizeof(r.name), "n%d.example", n++);
    }
    model.addRecords(flood.data(), static_cast<int>(flood.size()));
    QCOMPARE(n, 62000);
    QCOMPARE(model.rowCount(), Cquery_model::MaxRows);
    QCOMPARE(QString::fromUtf8(model.recordAt(0)->name), QString("n61999.example"));  // newest on top
    // The last row is 9999 places below n61999, hence n52000. One index further has to give null,
    // not wrap round to the newest row.
    QCOMPARE(QString::fromUtf8(model.recordAt(Cquery_model::MaxRows - 1)->name), QString("n52000.example"));
    QCOMPARE(model.recordAt(Cquery_model::MaxRows), nullptr);
    // batch[0] still carries the name n49500.example from the second round. The ring goes by
    // arrival and not by name, so it enters as the newest row and n52000 leaves.
    model.addRecords(batch.data(), 1);  // after a flood, one more row pushes the oldest out
    QCOMPARE(model.rowCount(), Cquery_model::MaxRows);
    QCOMPARE(QString::fromUtf8(model.recordAt(Cquery_model::MaxRows - 1)->name), QString("n52001.example"));
#if !defined(__SANITIZE_ADDRESS__)
    // The second 25 000 and the flood's 12 000 fill no memory beyond the ring the first ones filled.
    QVERIFY2(test_rss_kib() - rssAfterFirst < 8 * 1024, "memory grew by 8 MiB or more after the ring was full");
#endif
}

void TestQueries::ringGivesBackEveryFieldWhole()
{
    // Texts at their longest, texts all empty, and a plain answer, each field distinct: what the ring gives back
    // is the record that went in, fixed fields and texts alike.
    Cvesk_query_rec longest = rec("", VESK_BY_RULE, 3, "");
    // One byte less than the array keeps the final zero from rec(), which makes this the longest
    // text that still ends inside its field.
    std::memset(longest.client, 'c', sizeof(longest.client) - 1);
    std::memset(longest.name, 'n', sizeof(longest.name) - 1);
    std::memset(longest.addr, 'a', sizeof(longest.addr) - 1);
    std::memset(longest.server, 's', sizeof(longest.server) - 1);
    std::memset(longest.rule, 'r', sizeof(longest.rule) - 1);
    longest.id = 0xbeef;
    longest.type = 28;
    longest.tookUs = 123456;
    longest.answers = 7;
    longest.overTcp = 1;
    longest.hasAddr = 1;
    Cvesk_query_rec empty = rec("", VESK_BY_SERVFAIL, 2, nullptr);
    // rec() always fills in a client, so it is cleared here to get a record whose texts are all
    // empty.
    empty.client[0] = 0;
    empty.timeMs = 0;
    Cvesk_query_rec plain = rec("www.example", VESK_BY_DOT, 0, "192.0.2.7", "192.0.2.53#dot.example");
    // A rule text on a record not answered by a rule: the ring must keep it whatever the value of
    // by.
    std::snprintf(plain.rule, sizeof(plain.rule), "x");
    const Cvesk_query_rec in[] = {longest, empty, plain};
    Cquery_model model(nullptr);
    model.addRecords(in, 3);
    QCOMPARE(model.rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // Row 0 is in[2], the plain record, and row 2 is in[0], the longest.
        const Cvesk_query_rec& want = in[2 - i];  // newest on top
        const Cvesk_query_rec* got = model.recordAt(i);
        QVERIFY(got != nullptr);
        // Compares everything laid out before client in one go, which relies on client being the
        // first of the text fields. The texts are compared up to their final zero, so bytes after
        // it need not survive the ring.
        QVERIFY(std::memcmp(got, &want, offsetof(Cvesk_query_rec, client)) == 0);
        QCOMPARE(QByteArray(got->client), QByteArray(want.client));
        QCOMPARE(QByteArray(got->name), QByteArray(want.name));
        QCOMPARE(QByteArray(got->addr), QByteArray(want.addr));
        QCOMPARE(QByteArray(got->server), QByteArray(want.server));
        QCOMPARE(QByteArray(got->rule), QByteArray(want.rule));
    }
}

void TestQueries::filterNarrowsByNameResultAndAnsweredBy()
{
    Cquery_model model(nullptr);
    const Cvesk_query_rec recs[] = {
        rec("printer.office", VESK_BY_LOCAL, 0, "192.168.1.2"),
        rec("xn--bcher-kva.example", VESK_BY_DOT, 0, "192.0.2.7", "127.0.0.1"),
        rec("gone.example", VESK_BY_DOT, 3, nullptr, "127.0.0.1"),
        rec("down.example", VESK_BY_SERVFAIL, 2, nullptr),
    };
    model.addRecords(recs, 4);
    const std::pair<const char*, int> cases[] = {
        {"", 4},         {"OFFICE", 1},     // name, any case
        {"bücher", 1},   {"xn--bcher", 1},  // an IDN as shown and as asked
        {"nxdomain", 1}, {"192.168.", 1},   // result
        {"of ours", 1},  {"127.0.0.1", 2},  // answered by
        {"nothing", 0},
    };
    // Each filter replaces the one before and is applied to all rows held, so the order of the
    // cases does not matter.
    for (const auto& [text, rows] : cases) {
        model.setFilter(QString::fromUtf8(text));
        QVERIFY2(model.rowCount() == rows, text);
    }
    // Matches three of the four names. The row added next is hidden but still kept, which is why
    // clearing the filter gives 4 + 1 = 5 rows.
    model.setFilter("example");
    model.addRecords(recs, 1);  // a later row that does not match stays out
    QCOMPARE(model.rowCount(), 3);
    model.setFilter("");
    QCOMPARE(model.rowCount(), 5);
}

void TestQueries::pauseHoldsRowsUntilResumed()
{
    Cquery_model model(nullptr);
    const Cvesk_query_rec one = rec("a.example", VESK_BY_CACHE, 0, "192.0.2.1");
    model.addRecords(&one, 1);
    model.setPaused(true);
    // Five more than the ring can hold. The rows held back during a pause are bounded too: the
    // oldest five are given up and counted, and the last one, named differently, must survive.
    std::vector<Cvesk_query_rec> many(Cquery_model::MaxRows + 5, rec("b.example", VESK_BY_CACHE, 0, "192.0.2.2"));
    many.back() = rec("last.example", VESK_BY_CACHE, 0, "192.0.2.3");
    model.addRecords(many.data(), static_cast<int>(many.size()));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.skippedWhilePaused(), uint64_t(5));
    model.setPaused(false);
    // The 10 000 held rows fill the whole ring on resuming, which pushes out a.example, the row
    // shown during the pause.
    QCOMPARE(model.rowCount(), Cquery_model::MaxRows);
    QCOMPARE(QString::fromUtf8(model.recordAt(0)->name), QString("last.example"));
}

// Runs python3 with script on path; its standard output.
static QString python(const char* script, const QString& path)
{
    QProcess p;
    // The arguments go to python3 without a shell, so quotes and line breaks in the script arrive
    // unchanged; path becomes sys.argv[1].
    p.start("python3", {"-c", QString::fromUtf8(script), path});
    // A missing python3, a run over 20 seconds or an error exit returns a text starting with
    // "failed: ", so the caller's comparison fails and prints what Python said.
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        return QString("failed: ") + QString::fromUtf8(p.readAllStandardError());
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

void TestQueries::exportWritesTheShownRowsQuoted()
{
    Cquery_model model(nullptr);
    const Cvesk_query_rec recs[] = {
        rec("printer.office", VESK_BY_LOCAL, 0, "192.168.1.2"),
        rec("a,b\"c.example", VESK_BY_DOT, 3, nullptr, "127.0.0.1"),  // a comma and a quote in the name
        rec("xn--bcher-kva.example", VESK_BY_DOT, 0, "192.0.2.7", "127.0.0.1"),
    };
    model.addRecords(recs, 3);
    // Hides printer.office, so the export must write two of the three records, in the order shown:
    // newest first.
    model.setFilter("example");
    QTemporaryDir dir;
    QString why;
    const QString csv = dir.filePath("q.csv");
    QCOMPARE(model.exportTo(csv, QUERY_CSV, &why), 2);
    // newline='' leaves line ends to the csv module, as it requires. r[1:] skips the first column,
    // which the expected text therefore does not cover. The header counts as a row here, giving 3
    // where exportTo returned 2.
    const char* readCsv = "import csv,sys\n"
                          "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
                          "print(len(rows))\n"
                          "for r in rows: print('|'.join(r[1:]))\n";
    QCOMPARE(python(readCsv, csv), QString("3\n"
                                           "client|name|type|result|answered by|ms\n"
                                           "127.0.0.1 UDP|bücher.example|A|192.0.2.7|127.0.0.1|1.5\n"
                                           "127.0.0.1 UDP|a,b\"c.example|A|NXDOMAIN|127.0.0.1|1.5\n"));
    const QString json = dir.filePath("q.jsonl");
    QCOMPARE(model.exportTo(json, QUERY_JSON, &why), 2);
    // Each line is parsed as a JSON object of its own, so a line break inside a record or a header
    // line would make the script fail.
    const char* readJson = "import json,sys\n"
                           "for l in open(sys.argv[1],encoding='utf-8'):\n"
                           "  o=json.loads(l); print(o['name'], o['result'], o['answered_by'], o['time'][:4])\n";
    QCOMPARE(python(readJson, json), QString("bücher.example 192.0.2.7 127.0.0.1 2025\n"
                                             "a,b\"c.example NXDOMAIN 127.0.0.1 2025\n"));
    // A folder that does not exist: -1 cannot be mistaken for a number of rows, and the reason
    // goes into why.
    QCOMPARE(model.exportTo(dir.filePath("no/such/dir.csv"), QUERY_CSV, &why), -1);
    QVERIFY(!why.isEmpty());
}

QTEST_MAIN(TestQueries)
#include "test_queries.moc"
