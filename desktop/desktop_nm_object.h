// One object of NetworkManager on the system bus: the properties of one of its interfaces, read whole when the
// service is there (at start and whenever it comes back) and followed through PropertiesChanged. Each reader of a
// NetworkManager object derives from it and turns the properties into plain records for the service.
//
// Threads: the main thread only. Qt D-Bus delivers the replies and signals there, through the event loop; no call
// blocks on the bus.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

class Cdesktop_nm_object : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.NetworkManager";

    Cdesktop_nm_object(const QDBusConnection& bus, const QString& path, const QString& interface, QObject* parent);

    // Starts following the object and asks for its properties. Without a system bus, without NetworkManager, or
    // when the object cannot be read, it says so in the log (each problem once for the whole program and each
    // kind of reader), and the reader stays empty.
    void start();
    // Whether the last read found NetworkManager on the bus.
    bool present() const { return m_present; }

protected:
    // The properties read (whole: every property of the interface) or changed (only those); main thread.
    virtual void propertiesRead(const QVariantMap& properties, bool whole) = 0;
    // NetworkManager left the bus, or is not there: whatever came from it is gone.
    virtual void serviceGone() = 0;
    // What the user misses while the object cannot be read, for the log ("VPN domains are not picked up").
    virtual const char* missingNote() const = 0;

private slots:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void onOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);
    void onGetAll(QDBusPendingCallWatcher* call);

private:
    void readAll();

    QDBusConnection m_bus;
    QString m_path;
    QString m_interface;
    QDBusServiceWatcher* m_watcher = nullptr;  // owned through Qt
    bool m_present = false;
};
