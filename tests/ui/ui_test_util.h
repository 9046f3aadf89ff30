// Helpers for the window tests: acting on modal dialogs and message boxes from a bounded polling timer.
#pragma once

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// Calls fn once with the active modal widget of type T as soon as one appears, polling every 5 ms for at most
// 5 seconds, so a dialog that never opens fails the test's checks instead of hanging it. Returns a flag that
// turns true when fn ran. stopModalWatches() ends every poll still waiting (call it in cleanup()).
template <class T> std::shared_ptr<bool> whenModal(std::function<void(T*)> fn)
{
    auto ran = std::make_shared<bool>(false);
    auto* timer = new QTimer(qApp);
    timer->setObjectName("modalWatch");
    auto polls = std::make_shared<int>(0);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn, ran, polls]() {
        T* w = dynamic_cast<T*>(QApplication::activeModalWidget());  // the dialogs carry no meta-object of their own
        if (w != nullptr) {
            timer->stop();
            timer->deleteLater();
            *ran = true;
            fn(w);
            return;
        }
        if (++*polls > 1000) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
    return ran;
}

inline void stopModalWatches()
{
    for (QTimer* t : qApp->findChildren<QTimer*>("modalWatch", Qt::FindDirectChildrenOnly)) {
        t->stop();
        delete t;
    }
}

// What a message box showed before the helper closed it.
struct Cbox_seen
{
    bool shown = false;
    QString title;
    QString text;
};

// Closes the next modal message box with its OK button and records its title and text.
inline std::shared_ptr<Cbox_seen> closeNextBox()
{
    auto seen = std::make_shared<Cbox_seen>();
    whenModal<QMessageBox>([seen](QMessageBox* box) {
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        box->accept();
    });
    return seen;
}

// Answers the next modal message box with this button (Yes or No of a question) and records its title and text.
inline std::shared_ptr<Cbox_seen> answerNextBox(QMessageBox::StandardButton which)
{
    auto seen = std::make_shared<Cbox_seen>();
    whenModal<QMessageBox>([seen, which](QMessageBox* box) {
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        if (box->button(which) != nullptr) {
            box->button(which)->click();
        } else {
            box->reject();
        }
    });
    return seen;
}

// Types into a dialog's named line edit, replacing what it holds.
inline void setField(QWidget* dlg, const char* name, const QString& text)
{
    auto* edit = dlg->findChild<QLineEdit*>(name);
    if (edit != nullptr) {
        edit->setText(text);
    }
}

inline QLineEdit* field(QWidget* dlg, const char* name)
{
    return dlg->findChild<QLineEdit*>(name);
}

// Presses the dialog's OK or Cancel button as a user would.
inline void pressButton(QWidget* dlg, QDialogButtonBox::StandardButton which)
{
    auto* box = dlg->findChild<QDialogButtonBox*>("buttonBox");
    if (box != nullptr && box->button(which) != nullptr) {
        box->button(which)->click();
    }
}

// The offscreen platform warns on every dialog that it cannot pass size hints on; that says nothing about the
// program, so those lines are dropped and every other message goes on as before.
inline QtMessageHandler& previousMessageHandler()
{
    static QtMessageHandler previous = nullptr;
    return previous;
}

inline void quietOffscreenWarnings()
{
    previousMessageHandler() =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
            if (msg.contains("does not support propagateSizeHints")) {
                return;
            }
            if (previousMessageHandler() != nullptr) {
                previousMessageHandler()(type, ctx, msg);
            }
        });
}
