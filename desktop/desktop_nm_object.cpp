// One NetworkManager object's properties, read and followed on the system bus.
#include "desktop/desktop_nm_object.h"

#include "log/log.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QSet>

#include <new>

namespace {

// Follows the properties of one D-Bus object on behalf of a derived class. After start has
// subscribed to the signals, a GetAll reply reaches propertiesRead as a whole reading, and later
// change signals reach it as partial ones. m_present records whether the service was last seen to
// answer, and serviceGone tells the derived class when that ends.
constexpr int kGetAllTimeoutMs = 3000;
const char* const kPropertiesIface = "org.freedesktop.DBus.Properties";

// What was said already, by problem and interface: each reader kind says each problem once for the whole program.
// Main thread only.
QSet<QString>& said()
{
    static QSet<QString> lines;
    return lines;
}

// Records the pair as it answers, so a second call with the same arguments gives false; call it
// only when the line is about to be logged.
bool first_time(const char* problem, const QString& interface)
{
    const QString key = QString::fromLatin1(problem) + " " + interface;
    if (said().contains(key)) {
        return false;
    }
    said().insert(key);
    return true;
}

}  // namespace

Cdesktop_nm_object::Cdesktop_nm_object(const QDBusConnection& bus, const QString& path, const QString& interface,
                                       QObject* parent)
    : QObject(parent), m_bus(bus), m_path(path), m_interface(interface)
{
}

// Has to run after construction: missingNote is virtual, and a call from the base constructor
// would not reach the derived class's text.
void Cdesktop_nm_object::start()
{
    if (!m_bus.isConnected()) {
        if (first_time("no bus", m_interface)) {
            outputLog("NetworkManager: no system bus, so %s", missingNote());
        }
        return;
    }
    m_watcher = new (std::nothrow) QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    if (m_watcher != nullptr) {
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Cdesktop_nm_object::onOwnerChanged);
    }
    // Subscribing comes before the first read, so a change made while that read is under way still
    // arrives as a signal.
    m_bus.connect(kService, m_path, kPropertiesIface, "PropertiesChanged", this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    readAll();
}

void Cdesktop_nm_object::readAll()
{
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, m_path, kPropertiesIface, "GetAll");
    msg << m_interface;
    // The call does not block; its result, or an error once the timeout passes, arrives later in
    // onGetAll.
    auto* call = new (std::nothrow) QDBusPendingCallWatcher(m_bus.asyncCall(msg, kGetAllTimeoutMs), this);
    if (call != nullptr) {
        connect(call, &QDBusPendingCallWatcher::finished, this, &Cdesktop_nm_object::onGetAll);
    }
}

void Cdesktop_nm_object::onGetAll(QDBusPendingCallWatcher* call)
{
    QDBusPendingReply<QVariantMap> reply = *call;
    // Deletion is deferred because this slot runs inside the watcher's own finished signal.
    call->deleteLater();
    if (reply.isError()) {
        const bool wasPresent = m_present;
        m_present = false;
        const QDBusError::ErrorType type = reply.error().type();
        // Any other error, such as a timeout, counts as unreadable and has its own single log
        // line.
        const bool absent = type == QDBusError::ServiceUnknown || type == QDBusError::NoServer;
        if (first_time(absent ? "absent" : "unreadable", m_interface)) {
            if (absent) {
                outputLog("NetworkManager is not running, so %s", missingNote());
            } else {
                outputLog("NetworkManager: %s cannot be read (%s), so %s", m_path.toUtf8().constData(),
                          reply.error().name().toUtf8().constData(), missingNote());
            }
        }
        // A failed first read has nothing to withdraw; only the step from present to not present
        // is reported.
        if (wasPresent) {
            serviceGone();
        }
        return;
    }
    m_present = true;
    propertiesRead(reply.value(), true);
}

void Cdesktop_nm_object::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                             const QStringList& invalidated)
{
    // The subscription names the path but not the property interface, so signals about the
    // object's other interfaces arrive here too.
    if (interface != m_interface) {
        return;
    }
    m_present = true;
    if (!changed.isEmpty()) {
        propertiesRead(changed, false);
    }
    if (!invalidated.isEmpty()) {
        readAll();  // changed without the new value: ask for it
    }
}

void Cdesktop_nm_object::onOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner)
{
    (void)service;
    (void)oldOwner;
    // An empty new owner means the name has left the bus. Otherwise the service has started or
    // changed hands, and values read from the former owner may no longer hold.
    if (newOwner.isEmpty()) {
        m_present = false;
        serviceGone();
    } else {
        readAll();
    }
}
