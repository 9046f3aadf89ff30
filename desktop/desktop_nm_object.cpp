// One NetworkManager object's properties, read and followed on the system bus.
#include "desktop/desktop_nm_object.h"

#include "log/log.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <atomic>
#include <new>

namespace {

constexpr int kGetAllTimeoutMs = 3000;
const char* const kPropertiesIface = "org.freedesktop.DBus.Properties";

// Said once for the whole program, whichever reader finds it first.
std::atomic<bool> saidNoBus{false};
std::atomic<bool> saidNoService{false};

}  // namespace

Cdesktop_nm_object::Cdesktop_nm_object(const QDBusConnection& bus, const QString& path, const QString& interface,
                                       QObject* parent)
    : QObject(parent), m_bus(bus), m_path(path), m_interface(interface)
{
}

void Cdesktop_nm_object::start()
{
    if (!m_bus.isConnected()) {
        if (!saidNoBus.exchange(true)) {
            outputLog("NetworkManager: no system bus, so the domains of VPNs and of the local network are not picked "
                      "up; your own forwarding rules still work");
        }
        return;
    }
    m_watcher = new (std::nothrow) QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    if (m_watcher != nullptr) {
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Cdesktop_nm_object::onOwnerChanged);
    }
    m_bus.connect(kService, m_path, kPropertiesIface, "PropertiesChanged", this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    readAll();
}

void Cdesktop_nm_object::readAll()
{
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, m_path, kPropertiesIface, "GetAll");
    msg << m_interface;
    auto* call = new (std::nothrow) QDBusPendingCallWatcher(m_bus.asyncCall(msg, kGetAllTimeoutMs), this);
    if (call != nullptr) {
        connect(call, &QDBusPendingCallWatcher::finished, this, &Cdesktop_nm_object::onGetAll);
    }
}

void Cdesktop_nm_object::onGetAll(QDBusPendingCallWatcher* call)
{
    QDBusPendingReply<QVariantMap> reply = *call;
    call->deleteLater();
    if (reply.isError()) {
        const bool wasPresent = m_present;
        m_present = false;
        if (!saidNoService.exchange(true)) {
            outputLog("NetworkManager is not running (%s), so the domains of VPNs and of the local network are not "
                      "picked up; your own forwarding rules still work",
                      reply.error().name().toUtf8().constData());
        }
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
    if (newOwner.isEmpty()) {
        m_present = false;
        serviceGone();
    } else {
        readAll();
    }
}
