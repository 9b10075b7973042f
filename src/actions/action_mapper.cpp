#include "actions/action_mapper.h"

#include "actions/epp_actions.h"

namespace zelk {

EppActionMapper::EppActionMapper(ITaskOperations& operations, std::shared_ptr<const IClock> clock)
    : operations_(&operations), clock_(std::move(clock)) {}

std::unique_ptr<EndpointAction> EppActionMapper::map(const ActionEntry& entry) {
    const std::string& type = entry.info.type;
    auto& ops = *operations_;
    if (type == SystemScanAction::name) return std::make_unique<SystemScanAction>(entry, ops, clock_);
    if (type == DisableAntiTamperAction::name) return std::make_unique<DisableAntiTamperAction>(entry, ops, clock_);
    if (type == RestoreFromQuaranitneAction::name) {
        return std::make_unique<RestoreFromQuaranitneAction>(entry, ops, clock_);
    }
    if (type == UploadLogsAction::name) return std::make_unique<UploadLogsAction>(entry, ops, clock_);
    if (type == ResinstallDriversAction::name) return std::make_unique<ResinstallDriversAction>(entry, ops, clock_);
    if (type == ForceUpgradeAction::name) return std::make_unique<ForceUpgradeAction>(entry, ops, clock_);
    if (type == UninstallAction::name) return std::make_unique<UninstallAction>(entry, ops, clock_);
    if (type == QuarantineFileAction::name) return std::make_unique<QuarantineFileAction>(entry, ops, clock_);
    if (type == KillProcessAction::name) return std::make_unique<KillProcessAction>(entry, clock_);
    if (type == DeleteQuratinedFileAction::name) {
        return std::make_unique<DeleteQuratinedFileAction>(entry, ops, clock_);
    }
    if (type == ResetProgramAction::name) return std::make_unique<ResetProgramAction>(ops, entry, clock_);
    return nullptr;
}

}  // namespace zelk
