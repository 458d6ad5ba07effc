// Forward declarations of the app/chatanalysis types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::app::chatanalysis {

struct ChatAnalysisFetchMessagesOptions;
struct ChatAnalysisMessageBehavior;
struct ChatAnalysisReadyDataset;
struct ChatAnalysisExecutor;
class ChatAnalysisWorkflowMetrics;

}  // namespace sellbox::app::chatanalysis
