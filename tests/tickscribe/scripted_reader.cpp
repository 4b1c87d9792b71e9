#include "scripted_reader.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tickscribe::testing {
namespace {

class ScriptedProperty final : public demo::Property {
public:
    demo::PropertyValue value() const override { return value_; }
    void add_change_handler(std::function<void(const demo::PropertyValue&)> handler) override {
        handlers_.push_back(std::move(handler));
    }
    void set(demo::PropertyValue value) {
        value_ = std::move(value);
        for (auto& handler : handlers_) handler(value_);
    }

private:
    demo::PropertyValue value_;
    std::vector<std::function<void(const demo::PropertyValue&)>> handlers_;
};

class ScriptedEntity final : public demo::Entity {
public:
    ScriptedEntity(std::int64_t id, std::initializer_list<std::string_view> properties) : id_(id) {
        for (std::string_view name : properties) properties_[std::string(name)];
    }
    std::int64_t id() const override { return id_; }
    demo::Property* property(std::string_view name) override {
        auto it = properties_.find(std::string(name));
        return it == properties_.end() ? nullptr : &it->second;
    }
    ScriptedProperty& at(const std::string& name) {
        auto it = properties_.find(name);
        if (it == properties_.end()) throw std::logic_error("script names no property " + name);
        return it->second;
    }

private:
    std::int64_t id_;
    std::map<std::string, ScriptedProperty> properties_;
};

class ScriptedTeam final : public demo::TeamState {
public:
    explicit ScriptedTeam(std::int64_t entityID) : entityID_(entityID) {}
    demo::Entity* entity() override { return entity_.get(); }
    ScriptedEntity& ensureEntity() {
        if (!entity_) {
            entity_ = std::make_unique<ScriptedEntity>(
                entityID_, std::initializer_list<std::string_view>{"m_iScore", "m_szClanTeamname"});
        }
        return *entity_;
    }

private:
    std::int64_t entityID_;
    std::unique_ptr<ScriptedEntity> entity_;
};

class ScriptedServerClass final : public demo::ServerClass {
public:
    void add_entity_created_handler(std::function<void(demo::Entity&)> handler) override {
        handlers_.push_back(std::move(handler));
    }
    void created(demo::Entity& entity) {
        for (auto& handler : handlers_) handler(entity);
    }

private:
    std::vector<std::function<void(demo::Entity&)>> handlers_;
};

class ScriptedReader final : public demo::DemoReader, public demo::GameState {
public:
    explicit ScriptedReader(Script script) : script_(std::move(script)) {}

    void add_data_tables_parsed_handler(std::function<void()> h) override { dataTables_.push_back(std::move(h)); }
    void add_match_start_handler(std::function<void()> h) override {
        fired_[Fire::kMatchStart].push_back(std::move(h));
    }
    void add_round_start_handler(std::function<void()> h) override {
        fired_[Fire::kRoundStart].push_back(std::move(h));
    }
    void add_team_side_switch_handler(std::function<void()> h) override {
        fired_[Fire::kTeamSideSwitch].push_back(std::move(h));
    }
    void add_freezetime_end_handler(std::function<void()> h) override {
        fired_[Fire::kFreezetimeEnd].push_back(std::move(h));
    }
    void add_round_end_handler(std::function<void()> h) override { fired_[Fire::kRoundEnd].push_back(std::move(h)); }
    void add_round_end_official_handler(std::function<void()> h) override {
        fired_[Fire::kRoundEndOfficial].push_back(std::move(h));
    }
    void add_kill_handler(std::function<void(const demo::KillEvent&)> h) override { kills_.push_back(std::move(h)); }

    demo::GameState& game_state() override { return *this; }
    demo::ServerClass* server_class(std::string_view name) override {
        if (name != "CCSPlayerController" || script_.controllers == ControllerClass::kAbsent) {
            return nullptr;
        }
        return &controllerClass_;
    }

    std::int64_t ingame_tick() const override { return tick_; }
    bool is_warmup_period() const override { return warmup_; }
    demo::TeamState& team_ct() override { return ct_; }
    demo::TeamState& team_t() override { return t_; }
    std::vector<demo::Participant*> participants() override {
        std::vector<demo::Participant*> all;
        for (auto& p : participants_) all.push_back(p.get());
        return all;
    }

    demo::ReadResult read_to_end() override {
        for (auto& h : dataTables_) h();
        for (Step& step : script_.steps) {
            tick_ = step.tick;
            if (const auto* stop = std::get_if<Stop>(&step.action)) {
                return {stop->status, stop->message};
            }
            std::visit([this](auto& action) { apply(action); }, step.action);
        }
        return {};
    }

private:
    demo::TeamState* team(Team team) {
        switch (team) {
            case Team::kCT: return &ct_;
            case Team::kT: return &t_;
            case Team::kNone: break;
        }
        return nullptr;
    }
    ScriptedTeam& teamEntity(Team which) { return which == Team::kCT ? ct_ : t_; }
    demo::Participant* byKey(int key) {
        if (key == 0) return nullptr;
        return byKey_.at(key);
    }

    void apply(Fire kind) {
        for (auto& h : fired_[kind]) h();
    }
    void apply(const Kill& kill) {
        demo::Equipment weapon{kill.weapon.value_or("")};
        const demo::KillEvent event{kill.weapon ? &weapon : nullptr, byKey(kill.victim), byKey(kill.killer)};
        for (auto& h : kills_) h(event);
    }
    void apply(const Warmup& warmup) { warmup_ = warmup.on; }
    void apply(const Score& score) {
        teamEntity(score.team).ensureEntity().at("m_iScore").set(std::int64_t{score.score});
    }
    void apply(const Clan& clan) { teamEntity(clan.team).ensureEntity().at("m_szClanTeamname").set(clan.name); }
    void apply(const Join& join) {
        auto p = std::make_unique<demo::Participant>(
            demo::Participant{join.entityID, join.name, join.steamID64, team(join.team)});
        byKey_[join.key] = p.get();
        participants_.push_back(std::move(p));
    }
    void apply(const CreateController& create) {
        auto entity = std::make_unique<ScriptedEntity>(
            create.entityID, std::initializer_list<std::string_view>{"m_iszPlayerName", "m_steamID"});
        controllerClass_.created(*entity);
        controllers_[create.entityID] = std::move(entity);
    }
    void apply(const Change& change) { controllers_.at(change.entityID)->at(change.property).set(change.value); }
    void apply(const Stop&) {}

    Script script_;
    std::int64_t tick_ = 0;
    bool warmup_ = false;
    ScriptedTeam ct_{2};
    ScriptedTeam t_{3};
    ScriptedServerClass controllerClass_;
    std::vector<std::unique_ptr<demo::Participant>> participants_;
    std::map<int, demo::Participant*> byKey_;
    std::map<std::int64_t, std::unique_ptr<ScriptedEntity>> controllers_;
    std::vector<std::function<void()>> dataTables_;
    std::map<Fire, std::vector<std::function<void()>>> fired_;
    std::vector<std::function<void(const demo::KillEvent&)>> kills_;
};

}  // namespace

std::unique_ptr<demo::DemoReader> makeScriptedReader(Script script) {
    return std::make_unique<ScriptedReader>(std::move(script));
}

ReaderFactory scriptedFactory(Script script) {
    return
        [script = std::move(script)](std::istream&, const demo::ReaderSettings&) { return makeScriptedReader(script); };
}

}  // namespace tickscribe::testing
