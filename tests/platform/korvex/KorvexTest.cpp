/*
 * Checks Korvex basics: the sizes and hand-computed results of the math types, property storage on
 * Object, the geometry helpers that keep components and array properties as nested Objects, and
 * the KVX volume view of a geometry. In the geometry path, addComponent creates a component Object
 * with an element count, setArrayProperty stores an array in it, and readArrayProperty and
 * viewArrayProperty give back an empty array or a null view on any mismatch. The volume test
 * attaches a KVX Object holding a tile-tree container and reads that container back through
 * shallow_copy_object_to_kvx_volume.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korvex/Geometry.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "kvx/TileTree.h"

namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3;

TEST(KorvexMath, LayoutsAndHandValues) {
    // The sizes are exactly the member counts times the scalar size, so these types carry no
    // padding.
    static_assert(sizeof(Korvex::Math::float3) == 12, "three floats");
    static_assert(sizeof(Korvex::Math::double3) == 24, "three doubles");
    static_assert(sizeof(Korvex::Math::int3) == 12, "three ints");
    static_assert(sizeof(Korvex::Math::float3x3) == 36, "three rows");
    float3 const a{1, 2, 3}, b{-2, 0.5f, 4};
    // Exact equality holds: every product and sum here is a small integer or half and is exact in
    // float, giving -2 + 1 + 12 = 11.
    EXPECT_EQ(Korvex::Math::dot(a, b), 1.0f * -2 + 2 * 0.5f + 3 * 4);
    float3 const c = Korvex::Math::cross(a, b);
    // The cross product is (ay bz - az by, az bx - ax bz, ax by - ay bx), here (8 - 1.5, -6 - 4,
    // 0.5 + 4).
    EXPECT_EQ(c.x, 2 * 4 - 3 * 0.5f);
    EXPECT_EQ(c.y, 3 * -2 - 1 * 4.0f);
    EXPECT_EQ(c.z, 1 * 0.5f - 2 * -2.0f);
    // 9 + 16 + 144 = 169, whose square root is 13.
    EXPECT_FLOAT_EQ(Korvex::Math::length(float3{3, 4, 12}), 13.0f);
    Korvex::Math::float3x3 m{};
    m[1][2] = 5.0f;
    // Row 1, column 2 sits at flat index 1 * 3 + 2 = 5 when rows are stored one after another.
    EXPECT_EQ(reinterpret_cast<float const*>(&m)[5], 5.0f); // row-major
}

TEST(KorvexObject, PropertiesAndRefusedEmptyName) {
    Helio::MutablePtr<Korvex::Object> object = Korvex::createObject();
    ASSERT_TRUE(bool(object));
    EXPECT_TRUE(object->get("absent").empty());
    EXPECT_EQ(object->find("absent"), nullptr);
    // An empty name is refused and nothing is stored, so the count stays 0.
    EXPECT_FALSE(object->set("", Helio::Any(1)));
    EXPECT_EQ(object->propertyCount(), 0u);
    EXPECT_TRUE(object->set("count", Helio::Any(3)));
    ASSERT_NE(object->get("count").get<int>(), nullptr);
    EXPECT_EQ(*object->get("count").get<int>(), 3);
    // Setting an existing name replaces the value whatever its type, so the int read now gives
    // null.
    EXPECT_TRUE(object->set("count", Helio::Any(4.0f))); // replaces, other type
    EXPECT_EQ(object->get("count").get<int>(), nullptr);
    EXPECT_TRUE(object->has("count"));
    EXPECT_TRUE(object->erase("count"));
    EXPECT_FALSE(object->has("count"));
}

TEST(KorvexGeometry, ComponentsAndArrayProperties) {
    Korvex::Object geometry;
    // A component that is absent counts as zero elements.
    EXPECT_EQ(G::getElementCount(geometry, G::sPointComp), 0u);
    Korvex::Object* points = G::addComponent(geometry, G::sPointComp, 3);
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(G::getElementCount(geometry, G::sPointComp), 3u);
    // The element count follows the latest setting: 5 replaces the 3 given to addComponent.
    G::populateComponentGeoProperty(5, *points);
    EXPECT_EQ(G::getElementCount(geometry, G::sPointComp), 5u);

    Helio::Array<float3> positions{{0, 1, 2}, {3, 4, 5}};
    G::setArrayProperty(*G::getMutableSubObject(geometry, G::sPointComp), G::sPointPosition, positions,
                        G::sPointComp);
    Korvex::Object const* comp = G::getSubObject(geometry, G::sPointComp);
    ASSERT_NE(comp, nullptr);
    Helio::Array<float3> const read = G::readArrayProperty<float3>(*comp, G::sPointPosition);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].y, 4.0f);
    ASSERT_NE(G::viewArrayProperty<float3>(*comp, G::sPointPosition), nullptr);

    // Every failure reads as an empty array (or a null view).
    EXPECT_TRUE(G::readArrayProperty<float3>(*comp, "absent").empty());
    // The element type must match exactly; float3 data is not read as float.
    EXPECT_TRUE(G::readArrayProperty<float>(*comp, G::sPointPosition).empty()); // other element type
    Korvex::Object odd;
    odd.set("notAnObject", Helio::Any(2));
    Korvex::Object noData;
    // noData is an Object without the sData field that an array property is read from.
    odd.set("noData", Helio::Any(noData));
    Korvex::Object wrongData;
    wrongData.set(G::sData, Helio::Any(7));
    odd.set("wrongData", Helio::Any(wrongData));
    // Each name breaks one layer of an array property: not an Object, an Object without sData, and
    // sData of a non-array type.
    for (char const* name : {"notAnObject", "noData", "wrongData"}) {
        EXPECT_TRUE(G::readArrayProperty<float3>(odd, name).empty()) << name;
        EXPECT_EQ(G::viewArrayProperty<float3>(odd, name), nullptr) << name;
    }
}

TEST(KorvexGeometry, VolumeViewOfVolumeGeometriesOnly) {
    Korvex::Object plain;
    // A geometry without an sVolume field gives a null view; a field of another type does the
    // same.
    EXPECT_FALSE(bool(G::shallow_copy_object_to_kvx_volume(plain)));
    plain.set(G::sVolume, Helio::Any(5)); // mistyped field
    EXPECT_FALSE(bool(G::shallow_copy_object_to_kvx_volume(plain)));

    Korvex::Object geometry;
    auto volume = Helio::makeMutable<KVX::Object>();
    using Grid = KVX::TileTree3D::Container<KVX::TileTree3D::Traits<2, 4, 0, 1>>;
    // The container, with a voxel size of 0.25, is stored under sVoxelTileTree, which is the name
    // the view is read back through.
    volume->putComponent(G::sVoxelTileTree, Helio::makeMutable<Grid>("collider", 0.25f));
    G::attachVolume(geometry, Helio::Ptr<KVX::Object>(std::move(volume)));
    Helio::Ptr<KVX::Object> view = G::shallow_copy_object_to_kvx_volume(geometry);
    ASSERT_TRUE(bool(view));
    Helio::Ptr<Grid> grid = view->component<Grid>(G::sVoxelTileTree);
    ASSERT_TRUE(bool(grid));
    // 0.25 is exact in float, so equality is safe to test.
    EXPECT_EQ(grid->voxelSize(), 0.25f);
}

} // namespace
