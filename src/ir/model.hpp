// The command catalog: products (command roots or groups) holding tools
// (subcommands) with their schemas, flag hints, pagination and idempotency
// facts, async polling rules, compatibility declarations, artifact contracts
// and output selectors. Plain values only; catalogs are copied by value.
//
// Field order is the order of the keys in the JSON form (ir/codec.hpp).
#pragma once

#include "ir/json_value.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::ir {

// A nullable owned value for recursive records (a property's `Items`);
// copies are deep.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& value) : ptr_(std::make_unique<T>(value)) {}  // NOLINT
  Boxed(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  [[nodiscard]] bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }
  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  [[nodiscard]] const T* get() const { return ptr_.get(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    ptr_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// The range of program versions (and optionally tool action versions) in
// which a compatibility declaration applies. Its JSON keys sit flat inside
// the declaring record, after the record's own keys.
struct CompatibilityWindow {
  std::string SinceCLI;        // inclusive
  std::string UntilCLI;        // exclusive
  StringList ActionVersions;   // empty: any action version
  bool operator==(const CompatibilityWindow&) const = default;
};

struct LegacyPath {
  std::string Path;           // old dotted command path
  std::string CanonicalPath;  // current dotted command path
  std::string Equivalence;    // only "exact" entries become active
  bool SafeForMutation = false;
  CompatibilityWindow Window;
  bool operator==(const LegacyPath&) const = default;
};

struct ParameterAlias {
  std::string Alias;
  std::string Parameter;
  CompatibilityWindow Window;
  bool operator==(const ParameterAlias&) const = default;
};

struct EnumAlias {
  std::string Parameter;
  std::string Alias;
  std::string Canonical;
  CompatibilityWindow Window;
  bool operator==(const EnumAlias&) const = default;
};

// Only version 1 is understood; consumers ignore any other version.
struct CompatibilityMetadata {
  std::int64_t Version = 0;
  std::vector<LegacyPath> LegacyPaths;
  std::vector<ParameterAlias> ParameterAliases;
  std::vector<EnumAlias> EnumAliases;
  bool operator==(const CompatibilityMetadata&) const = default;
};

struct Property {
  std::string Type;
  std::string Description;
  StringList Enum;
  JSONValue Default;  // absent when not declared
  std::optional<std::int64_t> MinLength;
  Boxed<Property> Items;
  std::map<std::string, Property> Properties;
  StringList Required;
  bool CLIInt64 = false;  // never serialised
  bool operator==(const Property&) const = default;
};

struct Schema {
  std::string Type;
  std::map<std::string, Property> Properties;
  StringList Required;
  bool operator==(const Schema&) const = default;
};

// A flattened parameter description for schema search payloads.
struct Parameter {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
  StringList Enum;
  JSONValue Default;
  bool operator==(const Parameter&) const = default;
};

struct FlagHint {
  std::string PropertyName;
  std::string Shorthand;
  std::string Alias;
  std::string Default;
  bool Hidden = false;
  std::string EnvDefault;
  std::string Transform;
  std::map<std::string, JSONValue> TransformArgs;
  bool operator==(const FlagHint&) const = default;
};

struct AsyncSpec {
  std::string TaskIDPath;
  std::string PollTool;
  std::string PollIDParam;
  std::string StatusPath;
  StringList SuccessStates;
  StringList FailureStates;
  std::string DefaultInterval;  // duration text
  std::string DefaultTimeout;   // duration text
  bool operator==(const AsyncSpec&) const = default;
};

struct WorkflowMetadata {
  std::string Resource;
  std::string Phase;
  StringList Requires;
  StringList Produces;
  std::string EffectTarget;
  std::string RetryStrategy;
  StringList NextActions;
  [[nodiscard]] bool Empty() const;
  bool operator==(const WorkflowMetadata&) const = default;
};

struct ArtifactInputSpec {
  std::int64_t Version = 0;
  std::string Parameter;
  std::string Selector;
  std::string ArtifactType;
  std::string ProducerCommand;
  std::string ProducerPath;
  std::int64_t SchemaVersion = 0;
  std::string SessionParameter;
  std::string AccountParameter;
  std::string ScopeParameter;
  bool operator==(const ArtifactInputSpec&) const = default;
};

struct ArtifactOutputSpec {
  std::int64_t Version = 0;
  std::string ArtifactType;
  std::int64_t SchemaVersion = 0;
  std::string CompletenessSelector;
  std::string SessionParameter;
  std::string AccountParameter;
  std::string ScopeParameter;
  bool operator==(const ArtifactOutputSpec&) const = default;
};

struct OutputSelector {
  std::string Name;
  std::string JQ;
  std::string Description;
  bool operator==(const OutputSelector&) const = default;
};

struct OutputSelectorMetadata {
  std::int64_t Version = 0;
  std::vector<OutputSelector> Entries;
  bool operator==(const OutputSelectorMetadata&) const = default;
};

struct Tool {
  std::string RPCName;
  std::string CLIName;
  std::string Group;
  StringList Aliases;
  std::string Title;
  std::string Description;
  bool Sensitive = false;
  std::optional<bool> MutatingOverride;
  std::optional<bool> SupportsDryRun;
  std::string ActionVersion;
  std::optional<Schema> InputSchema;
  std::optional<Schema> OutputSchema;
  bool Hidden = false;
  std::vector<FlagHint> FlagHints;
  std::optional<CompatibilityMetadata> Compatibility;
  std::optional<ArtifactInputSpec> ArtifactInput;
  std::optional<ArtifactOutputSpec> ArtifactOutput;
  std::optional<OutputSelectorMetadata> Selectors;
  std::optional<bool> Paginated;
  std::string PaginationType;  // "cursor" or "page"
  std::string PageParam;
  std::string CursorParam;
  std::string LimitParam;
  std::optional<bool> Idempotent;
  std::string IdempotentSource;
  std::string IdempotencyKeyParam;
  StringList ProtocolHints;
  WorkflowMetadata Workflow;
  std::optional<AsyncSpec> Async;
  std::string FlattenedWrapper;
  // The parameter names of the input schema, in its order; empty without one.
  [[nodiscard]] std::vector<std::string> InputParamNames() const;
  bool operator==(const Tool&) const = default;
};

struct Product {
  std::string ID;
  std::string DomainName;
  std::string Toolkit;
  std::string ToolkitService;
  std::string ServiceName;
  std::string CallType;  // "mcp" or "api"
  std::string DisplayName;
  std::string Description;
  std::string ServerKey;
  std::string Endpoint;
  std::string Command;  // empty: ID serves
  StringList Aliases;
  StringList Prefixes;
  std::string Parent;
  std::string Group;
  bool Hidden = false;
  bool Skip = false;
  StringMap GroupDefs;
  std::optional<CompatibilityMetadata> Compatibility;
  std::vector<Tool> Tools;
  bool operator==(const Product&) const = default;
};

struct Catalog;

// The compatibility candidate catalogs of a catalog: values, or a loader run
// when they are first read. Decoding the candidates costs more than a typed
// command's whole run, and only a repair or a guard reads them. Copies share
// what was loaded; a change applies to the changed copy alone.
class CandidateCatalogs {
 public:
  using Loader = std::function<std::vector<Catalog>()>;

  CandidateCatalogs() = default;
  CandidateCatalogs(std::vector<Catalog> values);       // NOLINT
  CandidateCatalogs(std::initializer_list<Catalog> values);  // NOLINT
  // Candidates that `load` produces on first read; it runs at most once,
  // on whichever thread reads first.
  [[nodiscard]] static CandidateCatalogs Pending(Loader load);

  // True while the loader has not run: nothing is known of the candidates
  // without running it.
  [[nodiscard]] bool pending() const;

  [[nodiscard]] const std::vector<Catalog>& values() const;
  operator const std::vector<Catalog>&() const { return values(); }  // NOLINT
  [[nodiscard]] std::vector<Catalog>::const_iterator begin() const;
  [[nodiscard]] std::vector<Catalog>::const_iterator end() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const Catalog& operator[](std::size_t i) const;
  [[nodiscard]] const Catalog& front() const;
  [[nodiscard]] const Catalog& back() const;

  void push_back(Catalog catalog);
  void clear() { state_.reset(); }

  bool operator==(const CandidateCatalogs& other) const;

 private:
  struct State;
  std::vector<Catalog>& own();
  std::shared_ptr<State> state_;  // null: no candidates
};

struct Catalog {
  std::vector<Product> Products;
  StringMap CommandDescriptions;
  std::string CatalogRevision;
  std::string CatalogStatus;  // complete, partial, fallback
  std::string CatalogSource;  // live, last_good, seed
  bool CatalogFresh = false;  // never serialised
  CandidateCatalogs CompatibilityCandidateCatalogs;  // never serialised
  std::optional<CompatibilityMetadata> Compatibility;

  // First product whose ID equals `id` byte for byte; nullptr when none.
  [[nodiscard]] const Product* FindProduct(std::string_view id) const;
  // That product's first tool whose CLIName equals `cliName` (aliases and
  // groups are not consulted); nullptr when either is missing.
  [[nodiscard]] const Tool* FindTool(std::string_view productID, std::string_view cliName) const;
  bool operator==(const Catalog&) const = default;
};

}  // namespace sellbox::ir
