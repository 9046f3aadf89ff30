// The hosts-file import's worker thread and its progress dialog.
#include "ui/ui_host_import.h"

#include "db/db_hosts_file.h"

#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QProgressDialog>
#include <QString>
#include <QTimer>

#include <atomic>
#include <pthread.h>
#include <thread>

namespace {

constexpr int kPollMs = 50;           // how often the dialog reads the worker's progress
constexpr int kProgressSteps = 1000;  // the bar's range: per mille of the phase

QString phase_text(const QString& path, const Chosts_import_ctl& ctl, bool cancelling)
{
    if (cancelling || ctl.phase == Chosts_import_ctl::PHASE_UNDO) {
        return "Cancelling: taking back what was stored...";
    }
    if (ctl.phase == Chosts_import_ctl::PHASE_READ) {
        return QString("Reading '%1'...").arg(path);
    }
    const QLocale locale;
    return QString("Storing the entries of '%1': %2 of %3...")
        .arg(path, locale.toString(static_cast<qlonglong>(ctl.done)),
             locale.toString(static_cast<qlonglong>(ctl.total)));
}

}  // namespace

int VeskRunHostImport(QWidget* parent, const QString& path, Chosts_import* result, std::string* why)
{
    Chosts_import_ctl ctl;
    std::atomic<bool> finished{false};
    int rc = 0;
    const std::string file = QFile::encodeName(path).toStdString();
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "hostImport");
        rc = db_host_import_file(file, result, why, &ctl);
        finished = true;
    });

    QProgressDialog progress(parent);
    progress.setObjectName("importProgress");
    progress.setWindowTitle("Import");
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    progress.setRange(0, kProgressSteps);
    progress.setValue(0);
    progress.setLabelText(phase_text(path, ctl, false));
    bool cancelling = false;
    QObject::connect(&progress, &QProgressDialog::canceled, [&] {
        ctl.cancel = true;
        cancelling = true;
    });
    progress.show();

    QEventLoop loop;
    QTimer poll;
    poll.setInterval(kPollMs);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (finished) {
            loop.quit();
            return;
        }
        // Cancel hides the dialog; it stays up, modal, until everything stored has been taken back.
        if (!progress.isVisible()) {
            progress.show();
        }
        const int64_t total = ctl.total;
        const int64_t done = ctl.done;
        progress.setValue(total > 0 ? static_cast<int>(done * kProgressSteps / total) : 0);
        progress.setLabelText(phase_text(path, ctl, cancelling));
    });
    poll.start();
    if (!finished) {
        loop.exec();  // also ended when the application quits: then the import is cancelled below
    }
    poll.stop();
    if (!finished) {
        ctl.cancel = true;
    }
    worker.join();
    progress.hide();
    return rc;
}
