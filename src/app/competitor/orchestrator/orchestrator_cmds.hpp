// The six commands that create and drive a durable competitor-analysis run,
// attached to the group before every other subcommand.
#pragma once

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::competitor {

// Attaches start, submit-selection, extend, status, resume and finish, in
// that order; each is built when an invocation reaches it.
void addCompetitorAnalysisOrchestratorCommands(cobracmd::Command& group);

}  // namespace sellbox::app::competitor
