// The recorder applications: installs their operations into the application table and their
// services into the configuration's hooks.
#pragma once

// Called by the application table's set-up after it has put the stand-ins in place.
void apps_install();
// Hands the hooks of the framework to the applications (once, before the application task):
// the table's installer and the configuration's step that sets the outputs, the naming set and the
// container.
void apps_link();
