// Start-up and shutdown of the gateway service: the program composes every
// component here. Each long-lived object of the service is built in a fixed
// order, held in its global (gateway/service_objects.h), and deleted only by
// ServiceStop.
//
//   ServiceStart          build and start everything; 0 complete, 1 stopped at a failure
//   ServiceStop           stop and delete whatever exists, then set the stop event
//   WaitForStopEvent      wait until ServiceStop has run
//   StartupKeepsServing   after a failed start-up: whether a server still answers
//
// Concurrency: ServiceStart and ServiceStop never overlap. Both take the
// service lock for their whole run, so a stop that arrives while start-up
// still runs waits until start-up has returned, and two stops run one after
// the other. The globals are written only under that lock; other modules
// get the objects handed to them and never read the globals.
//
// Bad input: registry values that cannot be read take their defaults; a
// configuration that does not load stops start-up (event 578), and so does
// a scanner plug-in that does not load (event 578: SMTP never listens
// without a scanner); a spool directory that every user may write stops it
// too (event 820).
#pragma once

#include "gateway/service_objects.h"

// Builds the service. 0 when every step ran; 1 when start-up stopped at a
// failure (logged as an error event). Nothing made before a failure is
// undone here: ServiceStop deletes it. Runs once per process; called by the
// service shell on its main thread.
int ServiceStart();

// Stops and deletes every object of the service in the order that lets each
// thread end before what it uses is deleted, logs event 577, closes the
// activity log, stops the library's clock and sets g_ServiceStopEvent.
// Always 0. May run again: every step skips what is already gone.
int ServiceStop();

// Waits without limit until g_ServiceStopEvent is set.
void WaitForStopEvent();

// True when the last ServiceStart failed after a server had started
// listening (the administration may then still be used to mend what
// failed). False when it failed before any server listened, and after a
// complete start-up.
bool StartupKeepsServing();
