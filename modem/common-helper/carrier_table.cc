/*
 * Maps carrier ids to UUID strings through a fixed table searched by exact text. The table is
 * built on the first lookup and only read afterwards, and an id without an entry yields "generic".
 */
#include "common-helper/carrier_table.h"

#include <map>

namespace modem {

namespace {

const std::map<std::string, std::string>& CarrierTable() {
  // The map is allocated once and deliberately not deleted, so no destructor runs at exit and late
  // callers can still use it. Initialization of a function-local static is thread-safe.
  static const auto* const table = new std::map<std::string, std::string>{
      {"1", "generic"},
      {"001", "generic"},
      {"16", "f6118c58-54aa-4648-bd50-38056ab19ec5"},
      {"101", "c83d6597-dc91-4d48-a3a7-d86b80123751"},
      {"107", "7a3b4b2f-d308-466e-b26c-dc7e6567f942"},
      {"108", "17803117-3b91-4420-a948-02761ab0ce55"},
      {"115", "3f473ca4-ec5a-49bf-9b0d-3643cccf6a3e"},
      {"117", "e7d8f4f9-2bc5-448e-840a-c6d5d678cf5a"},
      {"119", "294269ce-b1f5-4a01-97fb-52e37039715a"},
      {"201", "f23f09a8-3416-4165-8654-25a59682af7a"},
      {"202", "0bbc0b13-8c69-414b-a9f9-6b08a7c98b68"},
      {"203", "2951dc13-6c90-4200-b450-666efc95fa01"},
      {"204", "ad256c38-0dce-4905-b606-f1277ec78f7c"},
      {"205", "30edc150-f4d1-4c63-a710-7927594d3861"},
      {"210", "1c1c6970-c187-451d-911d-9d3e84950f30"},
      {"211", "fc065f05-bd29-4fe8-bf19-10d0284fd9d3"},
      {"216", "3f8a62bb-8998-44a0-9feb-4986ed27e394"},
      {"218", "06e5465c-1f7e-41c3-ac84-abb1446ad19a"},
      {"226", "aedef601-07cc-4796-a66d-8e884a216389"},
      {"229", "1349247a-5352-46fb-8ef1-163e4d7c29d1"},
      {"231", "dd83ee11-37e9-406b-bf90-c4e6e92293d9"},
      {"234", "d1189ac7-22b1-415d-8d7b-94a571b5f0a5"},
      {"235", "7248391b-ad39-43fa-900c-1972e0060d53"},
      {"240", "81cd6912-a9de-4a0a-b39c-5a3d965c79cc"},
      {"241", "996e2e3f-f8ea-415d-ba58-34b07b306612"},
      {"245", "758e1b4f-d9eb-495e-9c1e-b178099fa744"},
  };
  return *table;
}

}  // namespace

std::string CarrierIdToUuid(const std::string& carrier_id) {
  const auto& table = CarrierTable();
  const auto it = table.find(carrier_id);
  // "1" and "001" are listed as "generic" too, so a caller cannot tell an unknown id from those.
  // "16" finds its UUID, while "016" falls back to "generic".
  return it != table.end() ? it->second : "generic";
}

}  // namespace modem
