#!/usr/bin/python3
# Drives the DnsManager object of a mocked NetworkManager (python3-dbusmock's template) on the bus named by
# DBUS_SYSTEM_BUS_ADDRESS, which the test points at a private bus of its own:
#   nm_dns_mock.py add          adds /org/freedesktop/NetworkManager/DnsManager with an empty Configuration
#   nm_dns_mock.py set JSON     sets Configuration to the entries of JSON (a list of objects) and signals it
import json
import sys

import dbus

PATH = '/org/freedesktop/NetworkManager/DnsManager'
IFACE = 'org.freedesktop.NetworkManager.DnsManager'
MOCK = 'org.freedesktop.DBus.Mock'


def configuration(entries):
    out = []
    for e in entries:
        out.append(dbus.Dictionary({
            'nameservers': dbus.Array(e.get('nameservers', []), signature='s'),
            'domains': dbus.Array(e.get('domains', []), signature='s'),
            'interface': dbus.String(e.get('interface', '')),
            'priority': dbus.Int32(e.get('priority', 0)),
            'vpn': dbus.Boolean(e.get('vpn', False)),
        }, signature='sv'))
    return dbus.Array(out, signature='a{sv}')


def main():
    bus = dbus.SystemBus()
    if sys.argv[1] == 'add':
        main_obj = bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop')
        main_obj.AddObject(PATH, IFACE, {'Configuration': configuration([]), 'Mode': 'default',
                                         'RcManager': 'unmanaged'}, [], dbus_interface=MOCK)
    elif sys.argv[1] == 'set':
        obj = bus.get_object('org.freedesktop.NetworkManager', PATH)
        obj.UpdateProperties(IFACE, {'Configuration': configuration(json.loads(sys.argv[2]))}, dbus_interface=MOCK)
    else:
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main())
