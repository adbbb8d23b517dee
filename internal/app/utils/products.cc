/*
 * Holds three fixed tables keyed or filled by service type id: the product name of each type, the
 * types a service can attach to, and the types that are platform-wide. Each table is built on the
 * first call of its function and handed out by const reference, so callers share one copy and
 * cannot change it. The ids link the tables: an id in either list is also a key of the map, so a
 * new type needs a map entry as well as a place in a list.
 */
#include "internal/app/utils/products.h"

namespace vantora::app::utils {

const std::map<std::string, std::string>& ServiceToProductNameMap() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit. Keys match whole: "kqin" and "kqin2" are separate entries with different
  // products.
  static const auto* table = new std::map<std::string, std::string>{
      // The platform itself.
      {"kqac", "Zorvex Platform"},
      {"kqrt", "Zorvex Platform"},
      {"kqev", "Zorvex Platform"},
      {"kqmc", "Zorvex Platform"},
      {"kqob", "Zorvex Platform"},
      {"kqin", "Zorvex Platform"},
      {"kqtp", "Zorvex Platform"},
      {"kqmd", "Zorvex Platform"},
      {"kqfe", "Zorvex Platform"},
      {"kqsc", "Zorvex Platform"},
      {"kqcm", "Zorvex Platform"},
      // Products with two services.
      {"kqdv", "Depovault"},
      {"kqdf", "Depovault"},
      {"kqsv", "Sievix"},
      {"kqsx", "Sievix"},
      // Products with one service.
      {"kqcv", "Certivo"},
      {"kqds", "Distribix"},
      {"kqpl", "Pipelix"},
      {"kqmg", "Migrix"},
      {"kqcr", "Curatix"},
      {"kqbm", "Benchmarq"},
      {"kqwk", "Workix"},
      {"kqap", "Appvault"},
      {"kqml", "Modelix"},
      {"kqrl", "Releasix"},
      {"kqfl", "Flowix"},
      {"kqai", "Assistix"},
      {"kqed", "Edgevault"},
      {"kqct", "Catalix"},
      {"kqgv", "Governix"},
      {"kqsb", "Scanbox"},
      {"kqin2", "Insightix"},
      {"kqpm", "Promix"},
      {"kqrp", "Reportix"},
      {"kqnt", "Notifix"},
      {"kqbk", "Backupix"},
      {"kqau", "Auditix"},
      {"kqlc", "Licensix"},
      {"kqpr", "Proxix"},
      {"kqmq", "Messagix"},
      {"catalog", "catalog"},
      {"pipelines", "pipelines"},
  };
  return *table;
}

const std::vector<std::string>& ParentServiceTypeList() {
  // Order matters to a search from the front: "kqmc" and "kqin", which are also platform-wide,
  // come last.
  static const auto* list = new std::vector<std::string>{
      "kqdv",
      "kqdf",
      "kqsv",
      "kqsx",
      "kqcv",
      "kqds",
      "kqpl",
      "kqmg",
      "kqcr",
      "kqbm",
      "kqwk",
      "kqap",
      "kqml",
      "kqrl",
      "kqfl",
      "kqai",
      "kqed",
      "catalog",
      "pipelines",
      // Also platform-wide services.
      "kqmc",
      "kqin",
  };
  return *list;
}

const std::vector<std::string>& PlatformServiceTypeList() {
  // Shares "kqmc", "kqin", "kqdv" and "kqsv" with the parent list, so being in one list does not
  // rule out the other.
  static const auto* list = new std::vector<std::string>{
      "kqac",
      "kqrt",
      "kqev",
      "kqmc",
      "kqob",
      "kqin",
      "kqtp",
      "kqmd",
      "kqfe",
      "kqsc",
      "kqcm",
      "kqct",
      "kqgv",
      "kqsb",
      "kqin2",
      "kqpm",
      "kqrp",
      "kqnt",
      "kqbk",
      "kqau",
      "kqlc",
      "kqpr",
      "kqmq",
      // Also parents.
      "kqdv",
      "kqsv",
  };
  return *list;
}

}  // namespace vantora::app::utils
