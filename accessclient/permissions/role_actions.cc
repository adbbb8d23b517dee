/*
 * Answers what a project role action grants from a fixed map that is built on first use and only
 * read afterwards, so lookups from several threads need no lock. Lookup and size go through the
 * same accessor. The pointer handed out leads into the map itself, which is never destroyed, so
 * callers may keep it for the life of the process and must not free it.
 */
#include "accessclient/permissions/role_actions.h"

#include <map>

namespace vantora::accessclient::permissions {
namespace {

namespace role = ::com::zorvex::access::v1::role;

// Keyed by the number of the role action. Several actions can share one grant: building,
// deploying, invoking and querying a model all give execute on the model type, so a grant can't be
// traced back to a single role action.
const std::map<int, ResourceTypeAndActions>& Table() {
  // A function-local static is set up once even when threads race to the first call, and building
  // it that late avoids relying on the order in which globals of other units are initialised. The
  // map is allocated and left in place so that it stays usable while static objects are destroyed
  // at exit.
  static const auto* table = [] {
    // Each row that uses this list copies it, so it may end with the lambda.
    const std::vector<Action> rwd = {kActionRead, kActionWrite, kActionDelete};
    // std::map keeps the first of two rows with the same key and drops the other silently, so a
    // duplicate shows only as a size below the number of rows. The tests expect 51.
    auto* m = new std::map<int, ResourceTypeAndActions>{
        {role::READ_REPOSITORY, {kResourceTypeRepo, {kActionRead}}},
        {role::ANNOTATE_REPOSITORY, {kResourceTypeRepo, {kActionAnnotate}}},
        {role::MANAGE_SCANLET_MD_REPOSITORY, {kResourceTypeScanletData, rwd}},
        {role::READ_RELEASE_BUNDLE, {kResourceTypeReleaseBundle, {kActionRead}}},
        {role::ANNOTATE_RELEASE_BUNDLE, {kResourceTypeReleaseBundle, {kActionAnnotate}}},
        {role::CREATE_RELEASE_BUNDLE, {kResourceTypeReleaseBundle, {kActionWrite}}},
        {role::DISTRIBUTE_RELEASE_BUNDLE, {kResourceTypeReleaseBundle, {kActionExecute}}},
        {role::DELETE_RELEASE_BUNDLE, {kResourceTypeReleaseBundle, {kActionDelete}}},
        {role::MANAGE_SCANLET_MD_RELEASE_BUNDLE, {kResourceTypeReleaseBundle, {kActionManage}}},
        {role::READ_BUILD, {kResourceTypeBuild, {kActionRead}}},
        {role::ANNOTATE_BUILD, {kResourceTypeBuild, {kActionAnnotate}}},
        {role::MANAGE_SCANLET_MD_BUILD, {kResourceTypeBuild, {kActionScan}}},
        {role::TRIGGER_SECURITY, {kResourceTypeScanletIndexResource, rwd}},
        {role::REPORTS_SECURITY, {kResourceTypeScanletReport, rwd}},
        {role::WATCHES_SECURITY, {kResourceTypeScanletWatch, rwd}},
        {role::POLICIES_SECURITY, {kResourceTypeScanletPolicy, rwd}},
        {role::RULES_SECURITY, {kResourceTypeScanletIgnoreRule, rwd}},
        {role::READ_POLICIES_SECURITY, {kResourceTypeScanletPolicy, {kActionRead}}},
        {role::READ_APPLICATION, {kResourceTypeApplication, {kActionRead}}},
        {role::CREATE_APPLICATION, {kResourceTypeApplication, {kActionWrite}}},
        {role::DELETE_APPLICATION, {kResourceTypeApplication, {kActionDelete}}},
        {role::BIND_APPLICATION, {kResourceTypeApplication, {kActionExecute}}},
        {role::READ_MODEL_ML, {kResourceTypeMlModel, {kActionRead}}},
        {role::CREATE_MODEL_ML, {kResourceTypeMlModel, {kActionWrite}}},
        {role::DELETE_MODEL_ML, {kResourceTypeMlModel, {kActionDelete}}},
        {role::BUILD_MODEL_ML, {kResourceTypeMlModel, {kActionExecute}}},
        {role::DEPLOY_MODEL_ML, {kResourceTypeMlModel, {kActionExecute}}},
        {role::INVOKE_MODEL_ML, {kResourceTypeMlModel, {kActionExecute}}},
        {role::QUERY_MODEL_ML, {kResourceTypeMlModel, {kActionExecute}}},
        {role::LOG_DATA_MODEL_ML, {kResourceTypeMlModel, {kActionWrite}}},
        {role::READ_FEATURESET_ML, {kResourceTypeMlFeatureSet, {kActionRead}}},
        {role::CREATE_FEATURESET_ML, {kResourceTypeMlFeatureSet, {kActionWrite}}},
        {role::DELETE_FEATURESET_ML, {kResourceTypeMlFeatureSet, {kActionDelete}}},
        {role::QUERY_OFFLINE_FEATURESET_ML, {kResourceTypeMlFeatureSet, {kActionExecute}}},
        {role::QUERY_ONLINE_FEATURESET_ML, {kResourceTypeMlFeatureSet, {kActionExecute}}},
        {role::EXECUTE_MANUAL_FEATURESET_ML, {kResourceTypeMlFeatureSet, {kActionExecute}}},
        {role::READ_DATASOURCE_ML, {kResourceTypeMlDatasource, {kActionRead}}},
        {role::CREATE_DATASOURCE_ML, {kResourceTypeMlDatasource, {kActionWrite}}},
        {role::DELETE_DATASOURCE_ML, {kResourceTypeMlDatasource, {kActionDelete}}},
        {role::QUERY_DATASOURCE_ML, {kResourceTypeMlDatasource, {kActionExecute}}},
        {role::READ_SECRET_ML, {kResourceTypeMlSecret, {kActionRead}}},
        {role::CREATE_SECRET_ML, {kResourceTypeMlSecret, {kActionWrite}}},
        {role::DELETE_SECRET_ML, {kResourceTypeMlSecret, {kActionDelete}}},
        {role::MANAGE_RUNTIME_ENV_ML, {kResourceTypeMlRuntimeEnv, {kActionManage}}},
        {role::ALLOW_MODEL_ML, {kResourceTypeMlModel, {kActionWrite}}},
        {role::CREATE_APPLICATION_VERSION, {kResourceTypeApplicationVersion, {kActionWrite}}},
        {role::READ_APPLICATION_VERSION, {kResourceTypeApplicationVersion, {kActionRead}}},
        {role::ANNOTATE_APPLICATION_VERSION, {kResourceTypeApplicationVersion, {kActionAnnotate}}},
        {role::DELETE_APPLICATION_VERSION, {kResourceTypeApplicationVersion, {kActionDelete}}},
        {role::PROMOTE_APPLICATION_VERSION, {kResourceTypeApplicationVersion, {kActionExecute}}},
        {role::RELEASE_APPLICATION_VERSION, {kResourceTypeApplicationVersion, {kActionExecute}}},
    };
    return m;
  }();
  return *table;
}

}  // namespace

const ResourceTypeAndActions* RoleActionToMatchingResourceTypeAndActions(RoleAction action) {
  const auto& table = Table();
  // A number without a row ends in nullptr, whether it is a known action that grants nothing here
  // or one this build doesn't know. Callers have to test for it before reading the entry.
  auto it = table.find(static_cast<int>(action));
  return it == table.end() ? nullptr : &it->second;
}

std::size_t RoleActionTableSize() { return Table().size(); }

}  // namespace vantora::accessclient::permissions
