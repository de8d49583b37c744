// Volume objects: typed components, taking out and putting back, tile updates over all
// channels, and the volume view of a geometry.
#include <gtest/gtest.h>

#include "korvex/Geometry.h"
#include "kvx/TileTree.h"

namespace {

using namespace KVX::TileTree3D;
using T55 = Traits<5, 5, 0, 1>;
using T24 = Traits<2, 4, 0, 1>;
using Grid = Container<T55>;
using Mass = Channel<T55, float, 5, 0>;
using Velocity = Channel<T55, Korvex::Math::float3, 5, 0>;
using ColliderSdf = Channel<T24, float, 4, 0>;

// Tests KVX::Object as a store of named, shared components. component<T> returns a pointer only
// when the stored type is exactly T or, for channels, the ChannelBase base; putComponent stores
// the object passed in, and extractComponent takes a component out, or a copy when it is shared. A
// shallow copy of an object shares its components, and the tile updates that follow a grid change
// leave the channel such a copy holds unchanged. The volume view of a geometry is checked to share
// component pointers with the attached volume. makeGrid builds a container named tile_tree with
// the given number of leaf tiles at x = 0, 5, 10, ..., in slots 0 upward.
Helio::MutablePtr<Grid> makeGrid(int tiles) {
    auto g = Command::createContainer<5, 5, 0>("tile_tree", 1.0f);
    auto acc = g->tileAccessor();
    for (int i = 0; i < tiles; ++i) acc.addTile(5 * i, 0, 0, 12);
    return g;
}

TEST(KvxObject, ComponentsAreTyped) {
    KVX::Object object;
    auto grid = makeGrid(2);
    // The channel is built against the grid before the grid is moved into the object, after which
    // grid can no longer be used here.
    object.putComponent("mass", Helio::makeMutable<Mass>("mass", 0.0f, *grid));
    object.putComponent("tile_tree", std::move(grid));
    object.putComponent("notes", Helio::makeMutable<std::vector<int>>(std::vector<int>{1, 2, 3}));
    EXPECT_EQ(object.componentCount(), 3u);

    EXPECT_TRUE(object.component<Grid>("tile_tree"));
    EXPECT_TRUE(object.component<Mass>("mass"));
    using DoubleMass = Channel<T55, double, 5, 0>;
    using MassHalo = Channel<T55, float, 6, 0>;
    // A lookup has to match value type, tile width and layout; the same name with another channel
    // type gives null.
    EXPECT_FALSE(object.component<DoubleMass>("mass")) << "other value type";
    EXPECT_FALSE(object.component<MassHalo>("mass")) << "other tile width";
    EXPECT_FALSE(object.component<Container<T24>>("tile_tree")) << "other layout";
    EXPECT_FALSE(object.component<Mass>("tile_tree"));
    EXPECT_FALSE(object.component<Mass>("absent"));
    // The channel is also reachable through its ChannelBase base.
    auto base = object.component<ChannelBase>("mass");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->name(), Helio::String("mass"));
    auto notes = object.component<std::vector<int>>("notes");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->size(), 3u);
    EXPECT_FALSE(object.component<std::vector<float>>("notes"));
    EXPECT_FALSE(object.component<Grid>("notes"));
}

TEST(KvxObject, ExtractMovesOrClonesAndPutKeepsTheObject) {
    KVX::Object object;
    auto grid = makeGrid(3);
    Grid* raw = grid.get();
    object.putComponent("tile_tree", std::move(grid));
    EXPECT_EQ(object.component<Grid>("tile_tree").get(), raw) << "put stores the object itself";

    // Wrong type: nothing taken out.
    EXPECT_FALSE(object.extractComponent<Mass>("tile_tree"));
    EXPECT_TRUE(object.hasComponent("tile_tree"));

    // Sole owner: taken out, contents intact.
    auto taken = object.extractComponent<Grid>("tile_tree");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(object.hasComponent("tile_tree"));
    // The extracted grid keeps its three tiles and can be changed and put back under the same
    // name.
    EXPECT_EQ(taken->tileCount(12), 3u);
    taken->tileAccessor().addTile(100, 0, 0, 12);
    object.putComponent("tile_tree", std::move(taken));
    EXPECT_EQ(object.component<Grid>("tile_tree")->tileCount(12), 4u);

    // Shared: the reader keeps the old grid, the extractor changes a copy.
    Helio::Ptr<Grid> reader = object.component<Grid>("tile_tree");
    // reader shares the grid, so extractComponent hands back a distinct copy and the reader's grid
    // keeps four tiles.
    auto copy = object.extractComponent<Grid>("tile_tree");
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), reader.get());
    copy->tileAccessor().addTile(200, 0, 0, 12);
    EXPECT_EQ(reader->tileCount(12), 4u);
    EXPECT_EQ(copy->tileCount(12), 5u);
}

TEST(KvxObject, TileUpdatesReachEveryChannelOfTheLayout) {
    KVX::Object object;
    auto grid = makeGrid(4);
    auto mass = Helio::makeMutable<Mass>("mass", 1.0f, *grid);
    auto velocity = Helio::makeMutable<Velocity>("velocity", Korvex::Math::float3{0, 0, 0}, *grid);
    for (uint64_t t = 0; t < 4; ++t) {
        mass->tileData({t, 12})[0] = float(10 + t);
        velocity->tileData({t, 12})[0] = {float(t), 0, 0};
    }
    Container<T24> collider("c", 1.0f);
    collider.tileAccessor().addTile(0, 0, 0, 28);
    object.putComponent("mass", std::move(mass));
    object.putComponent("velocity", std::move(velocity));
    object.putComponent("sdf", Helio::makeMutable<ColliderSdf>("sdf", 3.0f, collider));
    object.putComponent("notes", Helio::makeMutable<std::vector<int>>());

    // A shallow copy taken before the change must not see it.
    KVX::Object before = object;
    // Kept to show below that the copy's channel pointer and contents stay as they were.
    Helio::Ptr<Mass> oldMass = before.component<Mass>("mass");

    // The topology is built from the grid before the removal and updated after each grid change,
    // ahead of the matching update call for the object's channels.
    VoxelTopology<T55> topology(*grid);
    std::vector<std::vector<uint64_t>> drop(T55::kLevels);
    drop[12] = {2};
    TileSetChange removed;
    // Clears slot 2, whose mass is 12.
    grid->removeTiles(drop, removed, true);
    topology.update(*grid);
    KVX::updateTilesRemoved(removed, topology, object);
    Grid next("n", 1.0f);
    next.tileAccessor().addTile(100, 0, 0, 12);
    next.tileAccessor().addTile(200, 0, 0, 12);
    // The new tiles (origins 98 and 198) fill the emptied slot 2 and then append slot 4; their
    // channel values start at the defaults 1 and 0.
    grid->refine(next, nullptr, true);
    topology.update(*grid);
    KVX::updateTilesAdded(topology, object);

    auto m = object.component<Mass>("mass");
    auto v = object.component<Velocity>("velocity");
    ASSERT_EQ(m->storedTileCount(12), 5u);
    ASSERT_EQ(v->storedTileCount(12), 5u);
    float const expectedMass[5] = {10, 11, 1, 13, 1}; // slot 2 reused, slot 4 appended
    for (uint64_t t = 0; t < 5; ++t) {
        EXPECT_EQ(m->tileData({t, 12})[0], expectedMass[t]) << t;
        EXPECT_EQ(v->tileData({t, 12})[0].x, (t == 2 || t == 4) ? 0.0f : float(t)) << t;
    }
    // The collider channel follows another layout and is left alone.
    EXPECT_EQ(object.component<ColliderSdf>("sdf")->storedTileCount(28), 1u);
    // The earlier copy still holds the old channel, unchanged.
    EXPECT_EQ(before.component<Mass>("mass").get(), oldMass.get());
    // The object now holds a different mass channel, while the copy keeps the old one with four
    // tiles and 12 in slot 2.
    EXPECT_NE(m.get(), oldMass.get());
    EXPECT_EQ(oldMass->storedTileCount(12), 4u);
    EXPECT_EQ(oldMass->tileData({2, 12})[0], 12.0f);
}

TEST(KvxVolumeView, ShallowCopyOfAVolumeGeometry) {
    using Korvex::Geometry::shallow_copy_object_to_kvx_volume;
    Korvex::Object plain;
    // No volume, a volume entry holding a non-object value, and an attached null pointer each give
    // a null view.
    EXPECT_FALSE(shallow_copy_object_to_kvx_volume(plain));
    Korvex::Object mistyped;
    mistyped.set(Korvex::Geometry::sVolume, Helio::Any(42));
    EXPECT_FALSE(shallow_copy_object_to_kvx_volume(mistyped));
    Korvex::Object empty;
    Korvex::Geometry::attachVolume(empty, Helio::Ptr<KVX::Object>());
    EXPECT_FALSE(shallow_copy_object_to_kvx_volume(empty));

    auto volume = Helio::makeMutable<KVX::Object>();
    auto grid = makeGrid(1);
    volume->putComponent("density", Helio::makeMutable<Mass>("density", 0.0f, *grid));
    volume->putComponent("tile_tree", std::move(grid));
    Helio::Ptr<KVX::Object> shared(std::move(volume));
    Korvex::Object geometry;
    Korvex::Geometry::attachVolume(geometry, shared);
    // The view is a new object, but its two components are the same pointers the shared volume
    // holds.
    Helio::Ptr<KVX::Object> view = shallow_copy_object_to_kvx_volume(geometry);
    ASSERT_TRUE(view);
    EXPECT_NE(view.get(), shared.get());
    EXPECT_EQ(view->componentCount(), 2u);
    EXPECT_EQ(view->component<Mass>("density").get(), shared->component<Mass>("density").get());
    EXPECT_EQ(view->component<Grid>("tile_tree").get(), shared->component<Grid>("tile_tree").get());
}

} // namespace
