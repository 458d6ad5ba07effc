// Forward declarations of the app/chatanalysis types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::app::chatanalysis {

struct FetchMessagesOptions;
struct MessageBehavior;
struct ReadyDataset;
struct Executor;
class WorkflowMetrics;

}  // namespace sellbox::app::chatanalysis
