// SPDX-License-Identifier: MIT
// The commands. Each gets a session whose arguments the command table has
// counted, and returns the exit status.
#ifndef KAVRO_DEVICE_COMMANDS_H
#define KAVRO_DEVICE_COMMANDS_H

#include "session.h"

namespace kavro_device {

int Provision(Session& session);
int ShowId(Session& session);
int Ping(Session& session);
int ReportError(Session& session);
int CheckCertificate(Session& session);
int Deprovision(Session& session);
int ListUnits(Session& session);

int CreateSensor(Session& session);
int RenameSensor(Session& session);
int DeleteSensor(Session& session);
int ListSensors(Session& session);

int CreateMetrics(Session& session);
int UpdateMetrics(Session& session);
int DeleteMetrics(Session& session);
int PushValues(Session& session);
int DescribeMetric(Session& session);

int Listen(Session& session);
int Stats(Session& session);

}  // namespace kavro_device

#endif
