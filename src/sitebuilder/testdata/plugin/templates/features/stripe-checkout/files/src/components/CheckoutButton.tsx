export function CheckoutButton({ priceId }: { priceId: string }) {
  return (
    <form action="/api/checkout" method="post" data-component="checkout-button">
      <input type="hidden" name="priceId" value={priceId} />
      <button type="submit">Buy now</button>
    </form>
  );
}
