/*
 * Hands `hostDeviceName` the machine-info path along with the host name that Qt reports.
 */
#include "Pellimor/platform/QtHostName.hpp"

#include "Pellimor/models/host/HostDeviceName.hpp"

#include <QString>
#include <QSysInfo>

namespace pellimor {

std::string qtHostDeviceName() {
  return hostDeviceName("/etc/machine-info", QSysInfo::machineHostName().toStdString());
}

}  // namespace pellimor
