// Test helpers of the decomposition event sink (see sink_fakes.h).
#include "scanner/tests/support/sink_fakes.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sinktest {

namespace {

// Copies text into a caller buffer of size bytes and cuts it to size - 1 characters so the
// terminating zero always fits. For example, "message.mes" into a 5-byte buffer gives "mess" and a
// zero. A null buffer or a size below 1 returns RAVERR_BAD_ARGUMENT and writes nothing.
int32_t CopyOut(const std::string& text, char* buffer, int32_t size)
{
    if (!buffer || size < 1)
        return RAVERR_BAD_ARGUMENT;
    // The cast to size_t comes after size is known to be at least 1, so size - 1 cannot wrap.
    size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
}

}  // namespace

// ---- objects -------------------------------------------------------------

FakeObject::FakeObject(std::string name, int32_t type, FakeObject* parent, std::string dataFile)
    : m_Name(std::move(name)), m_DataFile(std::move(dataFile)), m_Type(type), m_Parent(parent),
      m_Depth(parent ? parent->m_Depth + 1 : 0)
{
}

// A name longer than the buffer comes back cut short with success, because CopyOut only reports a
// bad buffer.
int32_t FakeObject::GetName(char* buffer, int32_t size) { return CopyOut(m_Name, buffer, size); }

// Hands out the raw pointer that the constructor stored, which is null for a top object; FakeTree
// owns the parent.
int32_t FakeObject::GetParent(IRavObject** parent)
{
    *parent = m_Parent;
    return 0;
}

// Returns the stored depth rather than walking the parents, so a test that edits m_Depth changes
// what the sink sees.
int32_t FakeObject::GetDepth(int32_t* depth)
{
    *depth = m_Depth;
    return 0;
}

// The path is the file that FakeTree wrote the object's bytes to when it made the object.
int32_t FakeObject::GetDataFile(char* buffer, int32_t size)
{
    return CopyOut(m_DataFile, buffer, size);
}

int32_t FakeObject::QueryRemovable(int32_t* flag)
{
    *flag = m_Removable;
    return 0;
}

// The second output is always 0; only the first reflects m_AncestorRemovable.
int32_t FakeObject::QueryAncestorRemovable(int32_t* flag, int32_t* second)
{
    *flag = m_AncestorRemovable;
    *second = 0;
    return 0;
}

int32_t FakeObject::QueryModifiable(int32_t* flag)
{
    *flag = m_Modifiable;
    return 0;
}

// An unknown name yields a null value with success, the same answer as a property that was set to
// null.
int32_t FakeObject::GetProperty(const char* name, void** value)
{
    auto it = m_Properties.find(name);
    *value = it == m_Properties.end() ? nullptr : it->second;
    return 0;
}

// Stores the pointer itself in the map, so Property later reads through it; setting the same name
// again replaces the earlier pointer.
int32_t FakeObject::SetProperty(const char* name, void* value)
{
    m_Properties[name] = value;
    return 0;
}

// The second argument is ignored; the recorded name becomes a copy of the given text, which a test
// can compare afterwards.
int32_t FakeObject::SetName(const char* name, int32_t)
{
    m_Name = name;
    return 0;
}

// The second argument is ignored; m_ContentType keeps the last type the sink chose.
int32_t FakeObject::SetContentType(const char* type, int32_t)
{
    m_ContentType = type;
    return 0;
}

int32_t FakeObject::GetType(int32_t* type)
{
    *type = m_Type;
    return 0;
}

// Reads the stored pointer as a C string; both a missing name and a null pointer give "".
std::string FakeObject::Property(const std::string& name) const
{
    auto it = m_Properties.find(name);
    return it == m_Properties.end() || !it->second ? "" : static_cast<const char*>(it->second);
}

// True only for a present name with a non-null value, which are exactly the cases where Property
// returns stored text.
bool FakeObject::HasProperty(const std::string& name) const
{
    auto it = m_Properties.find(name);
    return it != m_Properties.end() && it->second;
}

FakeTree::FakeTree(std::string directory) : m_Directory(std::move(directory)) {}

FakeObject& FakeTree::Top(const std::string& name, int32_t type, const std::string& bytes)
{
    // Each data file is named by the object's index, so the first object of a tree writes
    // "<directory>/object0". The count grows with every Top and Add, which keeps the names unique
    // within one tree.
    std::string path = m_Directory + "/object" + std::to_string(m_Objects.size());
    // Written before the object exists, so a failed write throws from WriteBytes without leaving a
    // half-made object behind.
    WriteBytes(path, bytes);
    // The vector of unique_ptr owns the objects; references handed out stay valid as the vector
    // grows because only the pointers move.
    m_Objects.push_back(std::make_unique<FakeObject>(name, type, nullptr, path));
    return *m_Objects.back();
}

FakeObject& FakeTree::Add(FakeObject& parent, const std::string& name, int32_t type,
                          const std::string& bytes)
{
    std::string path = m_Directory + "/object" + std::to_string(m_Objects.size());
    WriteBytes(path, bytes);
    m_Objects.push_back(std::make_unique<FakeObject>(name, type, &parent, path));
    FakeObject& object = *m_Objects.back();
    // Only children of a message-type parent get these flags; deeper parts keep the false
    // defaults.
    if (parent.m_Type == RAV_TYPE_MESSAGE) {
        object.m_Removable = true;
        object.m_Modifiable = true;
    }
    return object;
}

// ---- engine ----------------------------------------------------------------

namespace {

// Heap record behind a ZELVIRUS handle: the virus name and the id text cut out of the scanned
// file.
struct FakeVirus {
    std::string name;
    std::string id;
};

// Only its address is used: it is the one engine handle that the fake accepts.
int g_EngineTag;

// Ignores every argument and always succeeds with the fixed handle.
ZELHANDLE FakeInit(const char*, const char*, int32_t, uint16_t, int32_t, int32_t* error)
{
    *error = 0;
    return FakeEngineHandle();
}

int32_t FakeClose(ZELHANDLE) { return 0; }

int32_t FakeScan(ZELHANDLE engine, const char* path, const char* extension, int32_t,
                 ZELVIRUS* virus)
{
    *virus = nullptr;
    // Another handle is rejected before anything is recorded, so scans counts accepted calls only.
    if (engine != FakeEngineHandle())
        return ZEL_ERR_BADARG;
    FakeEngineState& state = FakeEngine();
    ++state.scans;
    state.scannedFiles.push_back(path);
    state.extensions.push_back(extension);
    std::string bytes = ReadBytes(path);
    // Checked before the marker, so a file holding both fails instead of reporting a virus.
    if (bytes.find("SCANFAIL") != std::string::npos)
        return ZEL_ERR_SCAN;
    // For the bytes "x VIRUS:Eicar:42\n", at is 2. The name is the text from index 8 up to the
    // next colon ("Eicar"), and the id is the run of digits after that colon ("42").
    size_t at = bytes.find("VIRUS:");
    if (at == std::string::npos)
        return 0;
    size_t colon = bytes.find(':', at + 6);
    size_t end = bytes.find_first_not_of("0123456789", colon + 1);
    auto* found = new FakeVirus{bytes.substr(at + 6, colon - at - 6),
                                bytes.substr(colon + 1, end - colon - 1)};
    // Each handle given out raises liveHandles and FakeFree lowers it, so a test can check that
    // the sink frees every virus it receives.
    ++state.liveHandles;
    *virus = reinterpret_cast<ZELVIRUS>(found);
    return 0;
}

int32_t FakeRepair(ZELHANDLE, const char* path, const char*)
{
    FakeEngineState& state = FakeEngine();
    ++state.repairs;
    // At answer 0, every "VIRUS:" becomes the same-length "CLEAN:" and the file is rewritten, so a
    // later scan finds nothing. Any other answer leaves the file untouched and is returned as it
    // is.
    if (state.repairAnswer == 0) {
        std::string bytes = ReadBytes(path);
        for (size_t at; (at = bytes.find("VIRUS:")) != std::string::npos;)
            bytes.replace(at, 6, "CLEAN:");
        WriteBytes(path, bytes);
    }
    return state.repairAnswer;
}

int32_t FakeInfo(ZELVIRUS virus, int32_t item, char* buffer, int32_t* size)
{
    auto* found = reinterpret_cast<FakeVirus*>(virus);
    const std::string& text = item == ZEL_INFO_NAME ? found->name : found->id;
    if (item != ZEL_INFO_NAME && item != ZEL_INFO_ID)
        return ZEL_ERR_BADARG;
    // When the text and its zero do not fit, *size is set to the length needed and ZEL_ERR_BUFFER
    // is returned so the caller can retry. For example, the name "Eicar" with *size 4 gets 6 back.
    if (static_cast<int32_t>(text.size()) + 1 > *size) {
        *size = static_cast<int32_t>(text.size()) + 1;
        return ZEL_ERR_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int32_t FakeFree(ZELVIRUS virus)
{
    // Deletes the record that FakeScan made and balances the liveHandles count.
    delete reinterpret_cast<FakeVirus*>(virus);
    --FakeEngine().liveHandles;
    return 0;
}

int32_t FakeCount(ZELHANDLE, uint32_t* count)
{
    *count = 1;
    return 0;
}

int32_t FakeDbInfo(ZELHANDLE, uint32_t* block)
{
    for (int i = 1; i < 5; ++i)
        block[i] = 0;
    return 0;
}

}  // namespace

FakeEngineState& FakeEngine()
{
    // A function-local static, so every fake engine call and every test share one state, created
    // on first use.
    static FakeEngineState state;
    return state;
}

// Replaces the whole state with its defaults: repairAnswer goes back to ZEL_ERR_NOT_REPAIRABLE,
// and the counters and lists are emptied.
void ResetFakeEngine() { FakeEngine() = FakeEngineState(); }

ZelEngineApi FakeEngineApi()
{
    // The fake gives no error text (its starts fail only when a test says so).
    return ZelEngineApi{FakeInit, FakeClose, FakeScan,   FakeRepair,
                        FakeInfo, FakeFree,  FakeCount,  FakeDbInfo, nullptr};
}

// The same address on every call, so the handle from FakeInit always matches the check in
// FakeScan.
ZELHANDLE FakeEngineHandle() { return reinterpret_cast<ZELHANDLE>(&g_EngineTag); }

// ---- callback --------------------------------------------------------------

void ScriptedCallback::Enter(const std::string& method, const std::string& detail,
                             int32_t context)
{
    // Records "method detail", or the method alone when detail is empty, for example "ShouldScan
    // part.txt".
    calls.push_back(detail.empty() ? method : method + " " + detail);
    // Kept so that GetDeletedText and GetBlockedText, which receive no context, report the one
    // from the previous call.
    lastContext = context;
    // The throw comes after the call is recorded, so a test still sees the failing call in calls.
    if (throwIn == method)
        throw std::runtime_error("callback failed");
}

int32_t ScriptedCallback::FillText(const std::string& text, char* buffer, int32_t size)
{
    // First checks that the buffer has the interface's size and arrives all zero; either miss
    // clears buffersClean for the rest of the test. Then it writes the text through CopyOut, or
    // with overfill puts 'x' into every byte and leaves no terminator.
    if (size != WEXLOR_TEXT_SIZE)
        buffersClean = false;
    for (int32_t i = 0; i < size; ++i)
        if (buffer[i] != '\0')
            buffersClean = false;
    if (overfill) {
        std::memset(buffer, 'x', static_cast<size_t>(size));
        return 0;
    }
    return CopyOut(text, buffer, size);
}

int32_t ScriptedCallback::ShouldScan(const char* objectName, int32_t context)
{
    Enter("ShouldScan", objectName, context);
    auto it = shouldScan.find(objectName);
    // A name listed in shouldScan gets its mapped answer; every other name gets shouldScanDefault.
    return it == shouldScan.end() ? shouldScanDefault : it->second;
}

int32_t ScriptedCallback::OnVirusFound(const char* objectName, const char*,
                                       const char* virusName, int32_t, int32_t context)
{
    Enter("OnVirusFound", std::string(objectName) + " " + virusName, context);
    return virusFound;
}

int32_t ScriptedCallback::OnRepairFailed(const char* objectName, const char*,
                                         const char* virusName, int32_t, int32_t context)
{
    Enter("OnRepairFailed", std::string(objectName) + " " + virusName, context);
    return repairFailed;
}

int32_t ScriptedCallback::GetDeletedText(const char* objectName, const char* virusName,
                                         char* text, int32_t size)
{
    Enter("GetDeletedText", std::string(objectName) + " " + virusName, lastContext);
    // The fill result is dropped; the answer is deletedAnswer whatever happened to the buffer.
    FillText(deletedText, text, size);
    return deletedAnswer;
}

int32_t ScriptedCallback::FilterAttachment(const char* objectName, int32_t context)
{
    Enter("FilterAttachment", objectName, context);
    auto it = filter.find(objectName);
    // A name listed in filter gets its mapped answer; every other name gets filterDefault.
    return it == filter.end() ? filterDefault : it->second;
}

int32_t ScriptedCallback::GetBlockedText(const char* objectName, char* text, int32_t size)
{
    Enter("GetBlockedText", objectName, lastContext);
    FillText(blockedText, text, size);
    return blockedAnswer;
}

std::string ReadBytes(const std::string& path)
{
    // Reads the whole file in binary; a file that cannot be opened gives an empty string rather
    // than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // Truncates any existing file; a failure to open or write is thrown as a runtime_error naming
    // the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace sinktest
