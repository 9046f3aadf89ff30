// NetworkManager's DNS configuration read from the bus and handed to the match set as automatic rules.
#include "desktop/desktop_nm_dns.h"

#include "db/db_param.h"
#include "db/db_rule.h"
#include "log/log.h"

#include <QDBusArgument>
#include <QStringList>

#include <set>
#include <string>

namespace {

// Turns each reading of the DnsManager properties into entries and has the rules made from them
// replace the whole automatic set. The base class delivers readings to propertiesRead and the loss
// of the service to serviceGone; both change m_entries and then run reapply. Because the entries
// are kept between readings, reapply can also run alone when only the stored setting has changed.
Cdesktop_nm_dns* theReader = nullptr;  // main thread only

std::vector<std::string> strings_of(const QVariant& value)
{
    std::vector<std::string> out;
    QStringList list;
    // Takes a list still in D-Bus form as well as one already decoded; a missing key or any other
    // type leaves the result empty.
    if (value.canConvert<QDBusArgument>()) {
        value.value<QDBusArgument>() >> list;
    } else if (value.type() == QVariant::StringList) {
        list = value.toStringList();
    }
    for (const QString& s : list) {
        out.push_back(s.toStdString());
    }
    return out;
}

// The domains of a set of rules, each with its label, for the log line of a change.
std::set<std::string> domains_of(const std::vector<Cdb_rule_row>& rows)
{
    std::set<std::string> out;
    for (const Cdb_rule_row& r : rows) {
        out.insert("'" + r.domain + "' (" + r.label + ")");
    }
    return out;
}

}  // namespace

bool DesktopNetworkRulesOn()
{
    // The setting is stored inverted: 1 means off, and every other value leaves the rules on.
    return db_param_get_int(PARAM_ID_NETWORK_RULES_OFF) != 1;
}

int DesktopSetNetworkRulesOn(bool on)
{
    // Does not run reapply, which is what brings the automatic rules into line with the new
    // setting.
    return db_param_set_int(PARAM_ID_NETWORK_RULES_OFF, on ? 0 : 1);
}

Cdesktop_nm_dns::Cdesktop_nm_dns(const QDBusConnection& bus, QObject* parent)
    : Cdesktop_nm_object(bus, kPath, kInterface, parent)
{
    theReader = this;
}

Cdesktop_nm_dns::~Cdesktop_nm_dns()
{
    // A reader that has been replaced by a later one must not clear the later one's registration.
    if (theReader == this) {
        theReader = nullptr;
    }
}

Cdesktop_nm_dns* Cdesktop_nm_dns::instance()
{
    return theReader;
}

std::vector<Cnm_dns_entry> Cdesktop_nm_dns::parseConfiguration(const QVariant& value)
{
    std::vector<Cnm_dns_entry> entries;
    if (!value.canConvert<QDBusArgument>()) {
        return entries;
    }
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::ArrayType) {
        return entries;
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        QVariantMap m;
        arg >> m;
        Cnm_dns_entry e;
        // A key missing from the map gives an invalid QVariant, which turns into an empty list, an
        // empty string, 0 or false, so an incomplete entry is still added.
        e.nameservers = strings_of(m.value("nameservers"));
        e.domains = strings_of(m.value("domains"));
        e.iface = m.value("interface").toString().toStdString();
        e.priority = m.value("priority").toInt();
        e.vpn = m.value("vpn").toBool();
        entries.push_back(std::move(e));
    }
    arg.endArray();
    return entries;
}

void Cdesktop_nm_dns::propertiesRead(const QVariantMap& properties, bool whole)
{
    if (!properties.contains("Configuration")) {
        // Only a whole reading shows that the property is gone. A partial one lists just what
        // changed, so there a missing Configuration means the entries still hold.
        if (whole) {
            m_entries.clear();
            reapply();
        }
        return;
    }
    m_entries = parseConfiguration(properties.value("Configuration"));
    reapply();
}

void Cdesktop_nm_dns::serviceGone()
{
    m_entries.clear();
    reapply();
}

const char* Cdesktop_nm_dns::missingNote() const
{
    return "the domains of VPNs and of the local network are not picked up; your own forwarding rules still work";
}

void Cdesktop_nm_dns::reapply()
{
    // Must be read before cache_rule_set_auto replaces the automatic rules, or there would be no
    // old state to compare with. The list also holds the user's rules, which the empty label
    // filters out.
    const std::vector<Cdb_rule_row> before = cache_rule_list();
    std::vector<Cdb_rule_row> oldAuto;
    for (const Cdb_rule_row& r : before) {
        if (!r.label.empty()) {
            oldAuto.push_back(r);
        }
    }
    const std::vector<Cdb_rule_row> rows = DesktopNmRules(m_entries, DesktopNetworkRulesOn());
    cache_rule_set_auto(rows);
    // The sets hold domain and label only, so servers play no part in the comparison, and several
    // rows of one domain and label give one log line.
    const std::set<std::string> was = domains_of(oldAuto);
    const std::set<std::string> now = domains_of(rows);
    for (const std::string& d : now) {
        if (was.count(d) == 0) {
            outputLog("NetworkManager: names under %s now go to that network's name servers", d.c_str());
        }
    }
    for (const std::string& d : was) {
        if (now.count(d) == 0) {
            outputLog("NetworkManager: names under %s no longer go to that network's name servers", d.c_str());
        }
    }
}
