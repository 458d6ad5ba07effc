import { ArrowRight, Hammer, Layers, Sparkles } from 'lucide-react';

const features = [
  {
    title: 'Design-led',
    text: 'Start from a considered palette and type scale instead of a blank page.',
    icon: Sparkles,
  },
  {
    title: 'Build-ready',
    text: 'A typed React and Vite project that installs, builds and previews out of the box.',
    icon: Hammer,
  },
  {
    title: 'Composable',
    text: 'Add payments, data and functions as features when the site needs them.',
    icon: Layers,
  },
];

export default function App() {
  return (
    <main className="page">
      <section className="hero" data-component="hero-section">
        <p className="eyebrow">Tarvo Site Builder</p>
        <h1>Your storefront, ready to shape.</h1>
        <p className="lead">
          Replace this starter page with the story of your products, your factory and the buyers you
          serve.
        </p>
        <div className="actions" data-component="hero-actions">
          <a className="button primary" href="#contact">
            Get in touch <ArrowRight size={16} aria-hidden="true" />
          </a>
          <a className="button secondary" href="#features">
            See what is inside
          </a>
        </div>
      </section>

      <section id="features" className="grid" data-component="feature-grid">
        {features.map(({ title, text, icon: Icon }) => (
          <article key={title} className="card" data-component="feature-card">
            <Icon size={22} aria-hidden="true" />
            <h2>{title}</h2>
            <p>{text}</p>
          </article>
        ))}
      </section>

      <footer id="contact" className="contact">
        <p>Contact details go here.</p>
      </footer>
    </main>
  );
}
